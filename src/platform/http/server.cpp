#include "platform/http/server.h"

#include "platform/http/errors.h"
#include "platform/http/file_sender.h"
#include "platform/http/head_checks.h"
#include "platform/http/head_writer.h"
#include "platform/http/multipart.h"
#include "platform/http/raw_handler.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/loop/socket_deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <csignal>
#include <list>
#include <system_error>

namespace vellorin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// What a connection may have pipelined while its handler runs; past it the session stops reading
// until the handler is done, and a disconnect is noticed at the next write instead.
constexpr std::size_t PIPELINE_LIMIT = 64 * 1024;
constexpr std::size_t UPLOAD_CHUNK = 64 * 1024;
// A refused request's unread body is drained this long (and this much) before the close, so the
// client sees the answer instead of a reset.
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr std::size_t LINGER_BYTES = 1024 * 1024;
constexpr auto ACCEPT_BACKOFF_MIN = std::chrono::milliseconds(50);
constexpr auto ACCEPT_BACKOFF_MAX = std::chrono::seconds(1);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using HeadParser = bhttp::request_parser<bhttp::string_body>;

bool _is_state_changing(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// `path` is `prefix` or lies below it.
bool _under(std::string_view path, std::string_view prefix) {
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/' || path[prefix.size()] == '?');
}

// Reads until `parser` has a whole head, as Beast's async_read_header does (the same reads, the
// same errors, end_of_stream for a connection closed between requests), without its two layers of
// composed operations: on a keep-alive connection they cost more than parsing the head itself.
asio::awaitable<beast::error_code> _read_head(tcp::socket& socket, beast::flat_buffer& buffer, HeadParser& parser) {
    for (;;) {
        beast::error_code ec;
        if (buffer.size() > 0) {
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec == bhttp::error::need_more) {
                ec = {};
            } else if (ec || parser.is_header_done()) {
                co_return ec;
            }
        }
        std::size_t size = beast::read_size(buffer, 65536);
        if (size == 0) {
            co_return beast::error_code(bhttp::error::buffer_overflow);
        }
        auto [rec, n] = co_await socket.async_read_some(buffer.prepare(size), use_tuple);
        buffer.commit(n);
        if (rec == asio::error::eof) {
            if (!parser.got_some()) {
                co_return beast::error_code(bhttp::error::end_of_stream);
            }
            parser.put_eof(ec);
            co_return ec;
        }
        if (rec) {
            co_return rec;
        }
    }
}

// Watches the connection while a handler runs, without a coroutine of its own (a request that
// answers at once must not pay for one): a readiness wait on the socket. End of stream, an error
// or the socket closed under it (drain) means the client has gone, and terminal cancellation is
// emitted into the session, which reaches whatever the handler awaits. Bytes the client
// pipelines meanwhile are read into the session's buffer for the next request.
struct PeerWatch : std::enable_shared_from_this<PeerWatch> {
    tcp::socket& socket;
    beast::flat_buffer& buffer;
    asio::cancellation_signal& cancel;
    bool active = false;
    bool fired = false;
    bool pending = false;  // a start is posted and has not run yet

    PeerWatch(tcp::socket& s, beast::flat_buffer& b, asio::cancellation_signal& c) : socket(s), buffer(b), cancel(c) {}

    void arm() {
        active = true;
        socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) { self->on_ready(ec); });
    }

    void on_ready(const boost::system::error_code& ec) {
        if (!active) {
            return;  // stopped: the session and its socket may be gone
        }
        if (!ec) {
            boost::system::error_code aec;
            std::size_t n = socket.available(aec);
            if (!aec && n > 0) {
                if (buffer.size() >= PIPELINE_LIMIT) {
                    // Stop reading; a disconnect is then noticed at the answer's write.
                    active = false;
                    return;
                }
                std::size_t got = socket.read_some(buffer.prepare(std::min(n, PIPELINE_LIMIT)), aec);
                if (!aec) {
                    buffer.commit(got);
                    arm();
                    return;
                }
            }
        }
        active = false;
        fired = true;
        cancel.emit(asio::cancellation_type::terminal);
    }

    void stop() {
        if (active) {
            active = false;
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }
    }

    // Starts the watch once the handler has suspended, and stops it however the handler ends. Most
    // answers (health, files, errors) are made without suspending: they end before the posted
    // start runs, and so never pay for a readiness wait.
    struct Guard {
        std::shared_ptr<PeerWatch> watch;
        explicit Guard(std::shared_ptr<PeerWatch> w) : watch(std::move(w)) {
            watch->pending = true;
            asio::post(watch->socket.get_executor(), [w = watch] {
                if (w->pending) {
                    w->pending = false;
                    w->arm();
                }
            });
        }
        ~Guard() {
            watch->pending = false;
            watch->stop();
        }
    };
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    enum class Phase { idle, busy, raw };
    struct Session {
        tcp::socket* socket;
        Phase phase = Phase::idle;
    };

    asio::io_context& ioc;
    const Router& router;
    ServerOptions options;
    tcp::acceptor acceptor;
    std::vector<std::pair<std::string, std::shared_ptr<RawHandler>>> raw;
    bool stopping = false;
    bool draining = false;
    std::list<Session> sessions;
    asio::steady_timer* drain_wake = nullptr;  // set while drain() waits

    Impl(asio::io_context& c, const Router& r, ServerOptions o) : ioc(c), router(r), options(std::move(o)), acceptor(c) {}

    std::size_t http_sessions() const {
        std::size_t n = 0;
        for (const auto& s : sessions) {
            n += s.phase != Phase::raw;
        }
        return n;
    }

    void set_phase(std::list<Session>::iterator it, Phase p) {
        it->phase = p;
        notify_drain();
    }

    void notify_drain() {
        if (drain_wake && http_sessions() == 0) {
            drain_wake->cancel();
        }
    }

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        bool failing = false;
        std::chrono::steady_clock::duration backoff = ACCEPT_BACKOFF_MIN;
        while (!stopping) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) {
                if (ec == asio::error::operation_aborted || stopping) {
                    break;
                }
                // Out of descriptors and the like: keep serving the connections we have, and say
                // so once per episode, not once per retry.
                if (!failing) {
                    log::error("accept failed: " + ec.message() + " (retrying)");
                    failing = true;
                }
                co_await loop::sleep_for(backoff);
                backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, ACCEPT_BACKOFF_MAX);
                continue;
            }
            if (failing) {
                log::info("accept works again");
                failing = false;
                backoff = ACCEPT_BACKOFF_MIN;
            }
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            // The session's cancellation slot is how a handler learns that its client left.
            auto cancel = std::make_shared<asio::cancellation_signal>();
            auto slot = cancel->slot();
            asio::co_spawn(ioc, run_session(beast::tcp_stream(std::move(socket)), cancel),
                           asio::bind_cancellation_slot(slot, [cancel](std::exception_ptr e) { loop::log_failure("http session", e); }));
        }
    }

    WriteDeadline write_deadline(loop::SocketDeadline& deadline) const { return WriteDeadline{deadline, options.write_timeout}; }

    // Answers from the session itself (before or instead of the router) go through here.
    asio::awaitable<bool> write_simple(beast::tcp_stream& stream, loop::SocketDeadline& deadline, unsigned version, int status,
                                       std::string detail, bool keep_alive) {
        Response r = error_response(status, detail);
        co_return co_await write_response(stream, write_deadline(deadline), r, version, keep_alive, false);
    }

    // Closes after an answer that left body bytes unread: half-close, then read and drop what the
    // client is still sending for a moment. Closing with unread data would send a reset, which
    // can destroy the answer in the client's receive buffer before it is read.
    static asio::awaitable<void> linger_close(beast::tcp_stream& stream, loop::SocketDeadline& deadline) {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        deadline.arm(LINGER_TIME);
        std::array<char, 16 * 1024> sink;
        std::size_t total = 0;
        while (total < LINGER_BYTES) {
            auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(sink), use_tuple);
            if (ec) {
                break;
            }
            total += n;
        }
        deadline.disarm();
    }

    // Answers a request refused from its head. Without a body to skip the connection may stay
    // open; otherwise it closes after the answer. Returns whether the session goes on.
    asio::awaitable<bool> refuse(beast::tcp_stream& stream, loop::SocketDeadline& deadline, const HeadParser& parser, Response res,
                                 bool keep_alive) {
        bool body_pending = !parser.is_done();
        keep_alive = keep_alive && !body_pending && !draining;
        unsigned version = parser.get().version();
        bool head_only = parser.get().method() == bhttp::verb::head;
        bool ok = co_await write_response(stream, write_deadline(deadline), res, version, keep_alive, head_only);
        if (ok && keep_alive) {
            co_return true;
        }
        if (ok && body_pending) {
            co_await linger_close(stream, deadline);
        } else if (ok) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        co_return false;
    }

    asio::awaitable<void> run_session(beast::tcp_stream stream, std::shared_ptr<asio::cancellation_signal> cancel) {
        auto self = shared_from_this();
        auto it = sessions.insert(sessions.end(), Session{&stream.socket()});
        struct Unregister {
            Impl& impl;
            std::list<Session>::iterator it;
            ~Unregister() {
                impl.sessions.erase(it);
                impl.notify_drain();
            }
        } unregister{*this, it};
        loop::SocketDeadline deadline(stream.socket());
        deadline.arm(options.idle_timeout);
        co_await serve_requests(stream, deadline, it, *cancel);
    }

    // Reads a multipart body piece by piece into the incremental parser, which spools file parts
    // to disk: memory stays at one piece whatever the upload's size. Throws HttpError on a
    // malformed or oversized form; false when the connection failed.
    asio::awaitable<bool> read_multipart(beast::tcp_stream& stream, loop::SocketDeadline& deadline, beast::flat_buffer& buffer,
                                         HeadParser& head, MultipartParser& mp) {
        bhttp::request_parser<bhttp::buffer_body> parser{std::move(head)};
        std::vector<char> chunk(UPLOAD_CHUNK);
        // Beast reads as much as the buffer has room for, and a buffer that is emptied after every
        // read never grows past its first 512 bytes: an 8 MB photo took 17,000 reads.
        buffer.reserve(UPLOAD_CHUNK);
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            deadline.arm(options.read_timeout);
            auto [ec, n] = co_await bhttp::async_read(stream.socket(), buffer, parser, use_tuple);
            if (ec == bhttp::error::need_buffer) {
                ec = {};
            }
            if (ec == bhttp::error::body_limit) {
                throw HttpError(413, std::string("Request body too large"));
            }
            if (ec) {
                co_return false;
            }
            mp.feed(std::string_view(chunk.data(), chunk.size() - parser.get().body().size));
        }
        co_return true;
    }

    asio::awaitable<void> serve_requests(beast::tcp_stream& stream, loop::SocketDeadline& deadline, std::list<Session>::iterator session,
                                         asio::cancellation_signal& cancel) {
        beast::flat_buffer buffer;
        for (;;) {
            if (draining) {
                break;
            }
            set_phase(session, Phase::idle);
            HeadParser parser;
            parser.header_limit(HEADER_LIMIT);
            // Limits depend on the route, which is known once the head is in; they are checked then.
            parser.body_limit(boost::none);
            deadline.arm(options.idle_timeout);
            beast::error_code ec = co_await _read_head(stream.socket(), buffer, parser);
            if (ec) {
                if (ec == bhttp::error::header_limit) {
                    co_await write_simple(stream, deadline, 11, 431, "Request Header Fields Too Large", false);
                } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
                           ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
                           ec != asio::error::bad_descriptor) {
                    co_await write_simple(stream, deadline, 11, 400, "Bad Request", false);
                }
                break;
            }
            set_phase(session, Phase::busy);
            auto& header = parser.get();
            unsigned version = header.version();
            bool keep_alive = header.keep_alive();
            if (!is_loopback_host(header[bhttp::field::host])) {
                co_await refuse(stream, deadline, parser, error_response(400, "Invalid host header"), false);
                break;
            }
            if (HeadRefusal r = check_framing(header); r.status) {
                co_await refuse(stream, deadline, parser, error_response(r.status, r.detail), false);
                break;
            }

            std::string_view target = header.target();
            RawHandler* raw_handler = nullptr;
            for (auto& [prefix, h] : raw) {
                if (target.substr(0, prefix.size()) == prefix) {
                    raw_handler = h.get();
                    break;
                }
            }

            // The raw side parses its own target; it is on the realtime hot path.
            Request req;
            bool target_ok = true;
            if (!raw_handler) {
                req.method = std::string(header.method_string());
                req.target = std::string(target);
                target_ok = parse_request_target(req);
            }
            std::optional<std::string_view> origin;
            if (auto it = header.find(bhttp::field::origin); it != header.end()) {
                origin = it->value();
            }
            // A page on another site may embed or fetch API answers (an <img> of a local picture
            // tells it the file exists and its size); the browser marks such requests.
            bool guarded = (raw_handler && _under(target, "/socket.io")) ||
                           (target_ok && (_under(req.path, "/api") || _under(req.path, "/socket.io")));
            if (guarded && iequals(header["Sec-Fetch-Site"], "cross-site") && !(origin && options.origins.allows(*origin))) {
                if (!co_await refuse(stream, deadline, parser, error_response(403, "Cross-site request not allowed"), keep_alive)) {
                    break;
                }
                continue;
            }

            if (raw_handler) {
                deadline.disarm();
                set_phase(session, Phase::raw);
                RawOutcome outcome = co_await raw_handler->handle(stream, buffer, parser);
                if (outcome == RawOutcome::keep_alive) {
                    continue;
                }
                if (outcome == RawOutcome::close) {
                    beast::error_code ignored;
                    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                }
                co_return;
            }

            if (!target_ok) {
                if (!co_await refuse(stream, deadline, parser, error_response(400, "Bad Request"), keep_alive)) {
                    break;
                }
                continue;
            }
            if (origin && _is_state_changing(req.method) && !options.origins.allows(*origin)) {
                if (!co_await refuse(stream, deadline, parser, error_response(403, "Origin not allowed"), keep_alive)) {
                    break;
                }
                continue;
            }
            RouteMatch match = router.find(req.method, req.path);
            auto declared = parser.content_length();
            if (match.status != 0 && declared && *declared > std::max(options.max_body_bytes, options.max_upload_bytes)) {
                // A length no route of the server would take says more than the missing route.
                co_await refuse(stream, deadline, parser, error_response(413, "Request body too large"), false);
                break;
            }
            if (match.status != 0) {
                if (!co_await refuse(stream, deadline, parser, Router::unmatched_response(match), keep_alive)) {
                    break;
                }
                continue;
            }
            const RouteOptions& route = *match.options;
            std::size_t limit = route.max_body_bytes.value_or(route.multipart ? options.max_upload_bytes : options.max_body_bytes);
            if (declared && *declared > limit) {
                co_await refuse(stream, deadline, parser, error_response(413, "Request body too large"), false);
                break;
            }
            parser.body_limit(limit);
            for (const auto& f : header) {
                req.headers.add(std::string(f.name_string()), std::string(f.value()));
            }

            std::optional<std::string> boundary;
            if (route.multipart) {
                auto ct = req.header("Content-Type");
                boundary = ct ? multipart_boundary(*ct) : std::nullopt;
                if (!boundary) {
                    if (!co_await refuse(stream, deadline, parser, error_response(400, "Expected a multipart/form-data body"),
                                         keep_alive)) {
                        break;
                    }
                    continue;
                }
            }

            if (iequals(header[bhttp::field::expect], "100-continue") && !parser.is_done()) {
                static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
                if (!co_await write_head_and_body(stream, write_deadline(deadline), CONTINUE, {})) {
                    break;
                }
            }

            if (boundary) {
                std::optional<HttpError> failure;
                bool read_ok = false;
                try {
                    MultipartParser mp(*boundary, route.multipart_limits, upload_dir());
                    read_ok = co_await read_multipart(stream, deadline, buffer, parser, mp);
                    if (read_ok) {
                        req.form = std::make_shared<const MultipartForm>(mp.finish());
                    }
                } catch (const HttpError& e) {
                    failure = e;
                }
                if (failure) {
                    if (failure->status >= 500) {
                        log::error("❌ " + req.method + " " + req.path + " upload failed: " + failure->what());
                    }
                    // The rest of the body is unread, so the connection cannot carry another request.
                    Response r = error_response(
                        failure->status, failure->status >= 500 ? nlohmann::ordered_json("Failed to store the upload") : failure->detail);
                    if (co_await write_response(stream, write_deadline(deadline), r, version, false, false)) {
                        co_await linger_close(stream, deadline);
                    }
                    break;
                }
                if (!read_ok) {
                    break;
                }
            } else {
                // Beast answers a parser that is already done (no body) through a post, a trip
                // round the loop that every GET would pay.
                if (!parser.is_done()) {
                    deadline.arm(options.read_timeout);
                    auto [rec, rn] = co_await bhttp::async_read(stream.socket(), buffer, parser, use_tuple);
                    if (rec) {
                        if (rec == bhttp::error::body_limit) {
                            co_await write_simple(stream, deadline, version, 413, "Request body too large", false);
                        } else if (rec != bhttp::error::end_of_stream && rec != beast::error::timeout &&
                                   rec != asio::error::connection_reset && rec != asio::error::operation_aborted &&
                                   rec != asio::error::bad_descriptor) {
                            co_await write_simple(stream, deadline, version, 400, "Bad Request", false);
                        }
                        break;
                    }
                }
                req.body = std::move(parser.get().body());
            }
            deadline.disarm();

            std::optional<Response> answer;
            {
                auto watch = std::make_shared<PeerWatch>(stream.socket(), buffer, cancel);
                PeerWatch::Guard guard{watch};
                try {
                    answer = co_await router.call(std::move(match), req);
                } catch (const boost::system::system_error& e) {
                    if (e.code() != asio::error::operation_aborted || !watch->fired) {
                        throw;
                    }
                }
            }
            if (!answer) {
                break;  // the client left and its handler was cancelled
            }
            Response& res = *answer;
            keep_alive = keep_alive && !draining;
            bool head = req.method == "HEAD";
            bool ok;
            WriteDeadline wd = write_deadline(deadline);
            if (res.file || res.opened) {
                ok = co_await send_file(stream, wd, req, res, version, keep_alive, head);
            } else {
                ok = co_await write_response(stream, wd, res, version, keep_alive, head);
            }
            for (auto& work : res.after) {
                loop::spawn_task(ioc.get_executor(), work(), "after " + req.path);
            }
            if (!ok) {
                break;
            }
            if (!keep_alive) {
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                break;
            }
        }
    }

    std::filesystem::path upload_dir() const {
        if (!options.upload_dir.empty()) {
            return options.upload_dir;
        }
        std::error_code ec;
        auto tmp = std::filesystem::temp_directory_path(ec);
        return ec ? std::filesystem::path("/tmp") : tmp;
    }

    // Spool files outlive the server only when it died mid-upload; nothing else writes them.
    void prepare_upload_dir() const {
        if (options.upload_dir.empty()) {
            return;
        }
        std::error_code ec;
        if (std::filesystem::create_directories(options.upload_dir, ec)) {
            std::filesystem::permissions(options.upload_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
        }
        for (auto it = std::filesystem::directory_iterator(options.upload_dir, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (name.size() == 13 && name.starts_with("upload-") && it->is_regular_file(ec)) {
                std::filesystem::remove(it->path(), ec);
            }
        }
    }

    void close_sessions(bool idle_only) {
        for (auto& s : sessions) {
            if (s.phase == Phase::raw || (idle_only && s.phase != Phase::idle)) {
                continue;
            }
            boost::system::error_code ignored;
            s.socket->shutdown(tcp::socket::shutdown_both, ignored);
            s.socket->close(ignored);
        }
    }

    // Sleeps until no HTTP session is left or `until` passes.
    asio::awaitable<void> wait_sessions(asio::steady_timer::time_point until) {
        while (http_sessions() > 0 && asio::steady_timer::clock_type::now() < until) {
            asio::steady_timer wake(ioc, until);
            drain_wake = &wake;
            co_await wake.async_wait(use_tuple);
            drain_wake = nullptr;
        }
    }
};

HttpServer::HttpServer(asio::io_context& ioc, const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>(ioc, router, std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::mount_raw(std::string prefix, std::shared_ptr<RawHandler> handler) {
    impl_->raw.emplace_back(std::move(prefix), std::move(handler));
}

std::uint16_t HttpServer::listen() {
    // Files go out with sendfile, which has no flag against SIGPIPE: a peer that leaves while a
    // file is still being sent would otherwise end the whole process instead of its connection.
    // Every other write asks for EPIPE itself, so ignoring the signal changes nothing else.
    ::signal(SIGPIPE, SIG_IGN);
    impl_->prepare_upload_dir();
    auto address = asio::ip::make_address(impl_->options.address);
    tcp::endpoint ep(address, impl_->options.port);
    auto& acc = impl_->acceptor;
    acc.open(ep.protocol());
    acc.set_option(asio::socket_base::reuse_address(true));
    acc.bind(ep);
    acc.listen(asio::socket_base::max_listen_connections);
    return acc.local_endpoint().port();
}

void HttpServer::start() { loop::spawn_task(impl_->ioc.get_executor(), impl_->accept_loop(), "accept loop"); }

void HttpServer::stop() {
    if (!impl_ || impl_->stopping) {
        return;
    }
    impl_->stopping = true;
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

asio::awaitable<void> HttpServer::drain(std::chrono::steady_clock::duration bound) {
    auto impl = impl_;  // the server object may go while this waits
    stop();
    impl->draining = true;
    impl->close_sessions(true);
    co_await impl->wait_sessions(asio::steady_timer::clock_type::now() + bound);
    if (impl->http_sessions() > 0) {
        log::info("⏹️ Closing " + std::to_string(impl->http_sessions()) + " connection(s) still busy at shutdown");
        impl->close_sessions(false);
        co_await impl->wait_sessions(asio::steady_timer::time_point::max());
    }
}

}  // namespace vellorin::http
