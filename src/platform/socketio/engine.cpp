#include "platform/socketio/engine.h"

#include "platform/socketio/engine_session.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <optional>
#include <vector>

namespace vellorin::socketio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

using eio::EioError;
using eio::outcome;
using eio::ReplyContext;
using eio::Session;
using eio::Transport;
using eio::write_reply;

Engine::Impl::Impl(asio::any_io_executor e, SocketioOptions o, OpenHandler h)
    : ex(std::move(e)), options(std::move(o)), on_open(std::move(h)) {
    auto numbers = "\"pingInterval\":" + std::to_string(options.ping_interval.count()) +
                   ",\"pingTimeout\":" + std::to_string(options.ping_timeout.count()) +
                   ",\"maxPayload\":" + std::to_string(options.max_payload) + "}";
    open_tail_polling = "\",\"upgrades\":[\"websocket\"]," + numbers;
    open_tail_ws = "\",\"upgrades\":[]," + numbers;
}

bool Engine::Impl::origin_ok(std::string_view origin) const { return options.origin_allowed && options.origin_allowed(origin); }

std::shared_ptr<Session> Engine::Impl::find(const std::string& sid) {
    auto it = sessions.find(sid);
    return it == sessions.end() ? nullptr : it->second;
}

std::shared_ptr<Session> Engine::Impl::open_session(Transport transport) {
    std::string sid = make_session_id();
    while (sessions.count(sid) != 0) {
        sid = make_session_id();
    }
    auto s = std::make_shared<Session>(*this, sid, transport);
    sessions.emplace(std::move(sid), s);
    return s;
}

void Engine::Impl::attach_listener(const std::shared_ptr<Session>& s) {
    if (on_open) {
        s->set_listener(on_open(s));
    }
    s->start_heartbeat();
}

std::string Engine::Impl::open_packet(const std::string& sid, Transport transport) const {
    std::string p = "0{\"sid\":\"";
    p += sid;
    p += transport == Transport::polling ? open_tail_polling : open_tail_ws;
    return p;
}

asio::awaitable<http::RawOutcome> Engine::Impl::fail(beast::tcp_stream& stream, ReplyContext& ctx, bool upgrade, EioError e) {
    int status = e == EioError::forbidden ? 403 : 400;
    std::string_view message = eio::error_message(e);
    if (upgrade) {
        // An upgrade request gets a bare answer and the connection ends; there is no CORS on WS.
        ReplyContext raw;
        raw.keep_alive = false;
        raw.write_timeout = ctx.write_timeout;
        raw.deadline = ctx.deadline;
        co_await write_reply(stream, status, raw, "text/html", message);
        co_return http::RawOutcome::close;
    }
    std::string body = "{\"code\":" + std::to_string(static_cast<int>(e)) + ",\"message\":\"";
    body += message;
    body += "\"}";
    bool ok = co_await write_reply(stream, status, ctx, "application/json", body);
    co_return outcome(ok, ctx);
}

asio::awaitable<http::RawOutcome> Engine::Impl::preflight(beast::tcp_stream& stream, ReplyContext& ctx, Request& req) {
    if (!ctx.cors.empty()) {
        ctx.cors += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
        auto requested = req[bhttp::field::access_control_request_headers];
        if (!requested.empty() && !eio::has_control_chars(requested)) {
            ctx.cors += "Access-Control-Allow-Headers: ";
            ctx.cors.append(requested.data(), requested.size());
            ctx.cors += "\r\n";
        }
        ctx.cors += "Access-Control-Max-Age: 600\r\n";
    }
    bool ok = co_await write_reply(stream, 204, ctx, "", "");
    co_return outcome(ok, ctx);
}

Engine::Engine(asio::any_io_executor ex, SocketioOptions options, OpenHandler on_open)
    : impl_(std::make_unique<Impl>(std::move(ex), std::move(options), std::move(on_open))) {}

Engine::~Engine() {
    // Sessions still referenced by their transports' coroutines must not reach back into us.
    auto sessions = std::move(impl_->sessions);
    for (auto& [sid, s] : sessions) {
        s->close("server shutting down");
        s->detach_engine();
    }
}

void Engine::stop(std::string_view reason) {
    impl_->stopping = true;
    close_all(reason);
}

void Engine::close_all(std::string_view reason) {
    std::vector<std::shared_ptr<Session>> all;
    all.reserve(impl_->sessions.size());
    for (auto& [sid, s] : impl_->sessions) {
        all.push_back(s);
    }
    for (auto& s : all) {
        s->close(reason);
    }
}

std::size_t Engine::session_count() const { return impl_->sessions.size(); }

std::size_t Engine::held_poll_count() const { return impl_->held_gets; }

asio::awaitable<http::RawOutcome> Engine::handle(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                 bhttp::request_parser<bhttp::string_body>& parser) {
    auto& impl = *impl_;
    auto& req = parser.get();
    bool upgrade = websocket::is_upgrade(req);
    std::optional<loop::SocketDeadline> deadline;
    ReplyContext ctx;
    ctx.version = req.version();
    ctx.keep_alive = req.keep_alive();
    ctx.write_timeout = impl.options.write_timeout;
    ctx.deadline = &deadline;
    bool post = req.method() == bhttp::verb::post;
    if (!parser.is_done()) {
        // Only a POST that is accepted has its body read; otherwise the unread body would be taken
        // for the next request, so the connection ends after the answer.
        ctx.keep_alive = false;
    }

    auto origin_field = req.find(bhttp::field::origin);
    if (origin_field != req.end()) {
        std::string_view origin = origin_field->value();
        if (eio::has_control_chars(origin)) {
            co_return co_await impl.fail(stream, ctx, upgrade, EioError::bad_request);
        }
        if (!impl.origin_ok(origin)) {
            co_return co_await impl.fail(stream, ctx, upgrade, EioError::forbidden);
        }
        ctx.cors = "Access-Control-Allow-Origin: ";
        ctx.cors += origin;
        ctx.cors += "\r\nVary: Origin\r\nAccess-Control-Allow-Credentials: true\r\n";
    }
    if (req.method() == bhttp::verb::options) {
        co_return co_await impl.preflight(stream, ctx, req);
    }

    eio::EngineQuery q = eio::parse_engine_query(req.target());
    bool is_ws = q.transport == "websocket";
    if (!is_ws && q.transport != "polling") {
        co_return co_await impl.fail(stream, ctx, upgrade, EioError::transport_unknown);
    }
    if (upgrade && !is_ws) {
        co_return co_await impl.fail(stream, ctx, upgrade, EioError::bad_request);
    }

    if (q.sid) {
        auto s = impl.find(*q.sid);
        if (!s) {
            co_return co_await impl.fail(stream, ctx, upgrade, EioError::unknown_sid);
        }
        if (q.eio != "4") {
            co_return co_await impl.fail(stream, ctx, upgrade, EioError::bad_request);
        }
        if (upgrade) {
            if (s->upgrading() || s->transport() != Transport::polling) {
                co_return co_await impl.fail(stream, ctx, upgrade, EioError::bad_request);
            }
            co_return co_await impl.websocket_upgrade(std::move(s), stream, req);
        }
        if (is_ws || s->transport() != Transport::polling) {
            co_return co_await impl.fail(stream, ctx, upgrade, EioError::bad_request);
        }
        if (req.method() == bhttp::verb::get) {
            co_return co_await impl.poll_get(std::move(s), stream, ctx);
        }
        if (post) {
            co_return co_await impl.poll_post(std::move(s), stream, buffer, parser, ctx);
        }
        bool ok = co_await write_reply(stream, 500, ctx, "", "");
        co_return outcome(ok, ctx);
    }

    if (impl.stopping) {
        // Shutting down: a client that retries meanwhile is told to come back later.
        ctx.keep_alive = false;
        bool ok = co_await write_reply(stream, 503, ctx, "", "");
        co_return outcome(ok, ctx);
    }
    if (req.method() != bhttp::verb::get) {
        co_return co_await impl.fail(stream, ctx, upgrade, EioError::bad_handshake_method);
    }
    if (is_ws && !upgrade) {
        co_return co_await impl.fail(stream, ctx, upgrade, EioError::bad_request);
    }
    if (q.eio != "4") {
        co_return co_await impl.fail(stream, ctx, upgrade, EioError::unsupported_protocol);
    }
    if (is_ws) {
        co_return co_await impl.websocket_open(stream, req);
    }
    co_return co_await impl.polling_handshake(stream, ctx);
}

}  // namespace vellorin::socketio
