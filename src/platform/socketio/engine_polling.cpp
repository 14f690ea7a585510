// The long-polling transport: the handshake, the held GET that carries the queue, the POST that
// carries the client's packets.

#include "platform/socketio/engine_session.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>

namespace vellorin::socketio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace eio {

std::uint64_t Session::hold_get() {
    get_held_ = true;
    return ++get_seq_;
}

asio::awaitable<void> Session::wait_for_get() {
    get_wake_.expires_at(asio::steady_timer::time_point::max());
    co_await get_wake_.async_wait(AS_TUPLE);
}

std::string Session::take_poll_body(asio::ip::tcp::socket& socket) {
    std::string body;
    if (transport_ != Transport::polling || queue_.empty()) {
        body.assign(1, static_cast<char>(EioType::noop));
    } else if (queue_.size() == 1) {
        body = std::move(queue_.front());
        queue_.clear();
    } else {
        std::size_t total = queue_.size();
        for (const auto& p : queue_) {
            total += p.size();
        }
        body.reserve(total);
        for (std::size_t i = 0; i < queue_.size(); ++i) {
            if (i > 0) {
                body += EIO_RECORD_SEPARATOR;
            }
            body += queue_[i];
        }
        queue_.clear();
    }
    if (transport_ == Transport::polling) {
        poll_inflight_bytes_ = queued_bytes_;
        queued_bytes_ = 0;
    }
    poll_socket_ = &socket;
    return body;
}

void Session::end_poll_write() {
    poll_socket_ = nullptr;
    poll_inflight_bytes_ = 0;
}

}  // namespace eio

using eio::outcome;
using eio::ReplyContext;
using eio::Session;
using eio::Transport;
using eio::write_reply;

asio::awaitable<http::RawOutcome> Engine::Impl::polling_handshake(beast::tcp_stream& stream, ReplyContext& ctx) {
    auto s = open_session(Transport::polling);
    std::string body = open_packet(s->sid(), Transport::polling);
    attach_listener(s);
    bool ok = co_await write_reply(stream, 200, ctx, "text/plain; charset=UTF-8", body, true);
    if (!ok) {
        s->close("transport error");
    }
    co_return outcome(ok, ctx);
}

asio::awaitable<http::RawOutcome> Engine::Impl::poll_get(std::shared_ptr<Session> s, beast::tcp_stream& stream, ReplyContext& ctx) {
    if (s->get_held()) {
        // Two GETs at once mean the client lost track of its own poll, so the session cannot go on.
        bool ok = co_await write_reply(stream, 400, ctx, "", "");
        s->close("transport error");
        co_return outcome(ok, ctx);
    }
    ++held_gets;
    std::uint64_t poll_id = s->hold_get();
    bool parked = false;
    while (s->get_waits()) {
        if (!parked) {
            // A client that goes away (tab closed) while its GET is parked ends the session now
            // rather than a heartbeat later. Readable with nothing to read means the peer closed.
            parked = true;
            stream.socket().async_wait(asio::ip::tcp::socket::wait_read,
                                       [weak = std::weak_ptr<Session>(s), poll_id, &stream](const boost::system::error_code& ec) {
                                           auto live = weak.lock();
                                           if (ec || !live || !live->holds_get(poll_id)) {
                                               return;
                                           }
                                           boost::system::error_code aec;
                                           if (stream.socket().available(aec) == 0 || aec) {
                                               live->close("transport close");
                                           }
                                       });
        }
        co_await s->wait_for_get();
    }
    --held_gets;
    s->release_get();
    if (parked) {
        boost::system::error_code ignored;
        stream.socket().cancel(ignored);
    }
    std::string body = s->take_poll_body(stream.socket());
    bool ok = co_await write_reply(stream, 200, ctx, "text/plain; charset=UTF-8", body, true);
    s->end_poll_write();
    if (!ok) {
        // What this answer carried is lost, so the session can't go on.
        s->close("transport error");
    }
    co_return outcome(ok, ctx);
}

asio::awaitable<http::RawOutcome> Engine::Impl::poll_post(std::shared_ptr<Session> s, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                          Parser& parser, ReplyContext& ctx) {
    auto& req = parser.get();
    auto content_type = req[bhttp::field::content_type];
    bool binary_body = beast::iequals(content_type.substr(0, content_type.find(';')), "application/octet-stream");
    if (binary_body || s->post_active()) {
        // v4 polling carries text only, and a second POST at once means the client is confused.
        bool ok = co_await write_reply(stream, 400, ctx, "", "");
        s->close("transport error");
        co_return outcome(ok, ctx);
    }
    auto declared = parser.content_length();
    if (declared && *declared > options.max_payload) {
        ctx.keep_alive = false;
        co_await write_reply(stream, 413, ctx, "", "");
        s->close("transport error");
        co_return http::RawOutcome::close;
    }
    s->set_post_active(true);
    parser.body_limit(options.max_payload);
    auto& deadline = ctx.watch(stream.socket());
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
        // curl asks before sending bodies over 1 KiB and would otherwise stall a second.
        static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await eio::write_with_deadline(stream.socket(), asio::buffer(CONTINUE), deadline, ctx.write_timeout)) {
            s->set_post_active(false);
            co_return http::RawOutcome::close;
        }
    }
    deadline.arm(options.post_timeout);
    auto [ec, n] = co_await bhttp::async_read(stream.socket(), buffer, parser, eio::AS_TUPLE);
    deadline.disarm();
    s->set_post_active(false);
    if (ec == bhttp::error::body_limit) {
        ctx.keep_alive = false;
        co_await write_reply(stream, 413, ctx, "", "");
        s->close("transport error");
        co_return http::RawOutcome::close;
    }
    if (ec) {
        // The peer went away or stalled past the body deadline (the stream is already closed then).
        co_return http::RawOutcome::close;
    }
    ctx.keep_alive = req.keep_alive();
    std::string body = std::move(req.body());
    auto& packets = scratch;
    packets.clear();
    if (!decode_eio_payload(body, packets)) {
        s->close("parse error");
    } else {
        for (const auto& p : packets) {
            if (s->closed()) {
                break;
            }
            s->on_packet(p);
        }
    }
    packets.clear();
    bool ok = co_await write_reply(stream, 200, ctx, "text/html", "ok");
    co_return outcome(ok, ctx);
}

}  // namespace vellorin::socketio
