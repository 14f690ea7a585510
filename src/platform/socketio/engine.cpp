#include "platform/socketio/engine.h"

#include "platform/log/log.h"
#include "platform/loop/socket_deadline.h"
#include "platform/socketio/engineio_packet.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <sys/random.h>
#include <sys/socket.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vellorin::socketio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// Over the bare socket: the Engine.IO heartbeat already watches liveness, and a tcp_stream would
// run its per-operation deadline bookkeeping on every frame. The WebSocket's own timer still
// bounds the accept and close handshakes.
// The socket is bound to the io_context's own executor type: a type-erased executor would be
// copied and dispatched through on every read and write.
using WsSocket = loop::IoContextTcpSocket;

// Each WebSocket carries the watchdog that bounds its writes. Arming it is a clock read and a
// store, so it stays on the hot path; it is declared after the stream and so stops before the
// socket goes.
struct WsStream : websocket::stream<WsSocket> {
    explicit WsStream(WsSocket socket) : websocket::stream<WsSocket>(std::move(socket)), deadline(next_layer()) {}
    loop::SocketDeadline deadline;
};

constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);
constexpr char SID_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// A WebSocket close handshake or upgrade accept that stalls longer than this is abandoned.
constexpr std::chrono::seconds WS_HANDSHAKE_TIMEOUT{10};
// What one write call hands the kernel at most, as asio's transfer_all does; the write deadline
// is pushed back after each.
constexpr std::size_t WRITE_CHUNK = 65536;
// What may already wait when one packet larger than the queue cap is accepted anyway.
constexpr std::size_t SMALL_BACKLOG_BYTES = 64 * 1024;

enum class Transport { polling, websocket };

// The error table every Engine.IO client understands; the code is what clients branch on.
enum class EioError { transport_unknown = 0, unknown_sid = 1, bad_handshake_method = 2, bad_request = 3,
                      forbidden = 4, unsupported_protocol = 5 };

std::string_view _error_message(EioError e) {
    switch (e) {
    case EioError::transport_unknown: return "Transport unknown";
    case EioError::unknown_sid: return "Session ID unknown";
    case EioError::bad_handshake_method: return "Bad handshake method";
    case EioError::bad_request: return "Bad request";
    case EioError::forbidden: return "Forbidden";
    case EioError::unsupported_protocol: return "Unsupported protocol version";
    }
    return "Bad request";
}

struct Query {
    std::string eio;
    std::string transport;
    std::optional<std::string> sid;
};

int _hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string _percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && _hex(s[i + 1]) >= 0 && _hex(s[i + 2]) >= 0) {
            out += static_cast<char>(_hex(s[i + 1]) * 16 + _hex(s[i + 2]));
            i += 2;
        } else if (s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Keys other than the three the engine reads (the cache buster `t`, `b64`, the app's own query) are
// ignored; `b64` would only matter for binary packets, which this server never sends.
Query _parse_query(std::string_view target) {
    Query q;
    auto qm = target.find('?');
    if (qm == std::string_view::npos) {
        return q;
    }
    std::string_view rest = target.substr(qm + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        auto eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (key == "EIO") {
            q.eio = _percent_decode(value);
        } else if (key == "transport") {
            q.transport = _percent_decode(value);
        } else if (key == "sid") {
            q.sid = _percent_decode(value);
        }
    }
    return q;
}

bool _has_control_chars(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// One request's answer context: CORS lines are the same on data, `ok` and error answers.
struct ReplyContext {
    bool keep_alive = true;
    unsigned version = 11;
    std::string cors;  // complete header lines, empty when the request had no Origin
    std::chrono::milliseconds write_timeout{};
    // The request's socket watchdog, made on first use: a held GET or a refused request costs none
    // until it writes. Owned by the handler call, which outlives every write of the request.
    std::optional<loop::SocketDeadline>* deadline = nullptr;

    loop::SocketDeadline& watch(asio::ip::tcp::socket& socket) const {
        if (!deadline->has_value()) {
            deadline->emplace(socket);
        }
        return **deadline;
    }
};

// The deadline is for progress: every chunk the peer takes pushes it back, so a slow reader of a
// large answer lives on while one that stopped reading is dropped.
template <class Socket, class Buffers>
asio::awaitable<bool> _write_with_deadline(Socket& socket, const Buffers& buffers, loop::SocketDeadline& deadline,
                                           std::chrono::milliseconds timeout) {
    deadline.arm(timeout);
    std::size_t seen = 0;
    auto progress = [&deadline, &seen, timeout](const boost::system::error_code& ec, std::size_t done) -> std::size_t {
        if (ec) {
            return 0;
        }
        if (done != seen) {
            seen = done;
            deadline.arm(timeout);
        }
        return WRITE_CHUNK;
    };
    auto [ec, n] = co_await asio::async_write(socket, buffers, progress, AS_TUPLE);
    deadline.disarm();
    co_return !ec;
}

std::string _head(int status, const ReplyContext& ctx, std::string_view content_type, std::size_t length,
                  bool no_store) {
    std::string h;
    h.reserve(192 + ctx.cors.size());
    h += "HTTP/1.1 ";
    h += std::to_string(status);
    h += ' ';
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    h.append(reason.data(), reason.size());
    h += "\r\n";
    if (!content_type.empty()) {
        h += "Content-Type: ";
        h += content_type;
        h += "\r\n";
    }
    h += "Content-Length: ";
    h += std::to_string(length);
    h += "\r\n";
    if (no_store) {
        h += "cache-control: no-store\r\n";
    }
    h += ctx.cors;
    if (!ctx.keep_alive) {
        h += "Connection: close\r\n";
    } else if (ctx.version == 10) {
        h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
    return h;
}

asio::awaitable<bool> _write_reply(beast::tcp_stream& stream, int status, const ReplyContext& ctx,
                                   std::string_view content_type, std::string_view body, bool no_store = false) {
    std::string head = _head(status, ctx, content_type, body.size(), no_store);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), body.size())};
    // Nearly every answer fits in the socket's buffer at once; only what is left over needs the
    // watchdog (and a coroutine of its own), which would otherwise cost a polling round trip more
    // than the write itself.
    std::array<iovec, 2> iov{iovec{head.data(), head.size()}, iovec{const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    ssize_t sent = ::sendmsg(stream.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return false;
    }
    std::size_t taken = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    if (taken == head.size() + body.size()) {
        co_return true;
    }
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bufs);
    rest.consume(taken);
    co_return co_await _write_with_deadline(stream.socket(), rest, ctx.watch(stream.socket()), ctx.write_timeout);
}

http::RawOutcome _outcome(bool written, const ReplyContext& ctx) {
    return written && ctx.keep_alive ? http::RawOutcome::keep_alive : http::RawOutcome::close;
}

}  // namespace

std::string make_session_id() {
    std::array<unsigned char, 15> bytes{};
    // The kernel's CSPRNG; 15 bytes never block once the pool is initialised at boot.
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("the system random generator failed");
    }
    std::string out;
    out.reserve(20);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += SID_ALPHABET[v >> 18 & 63];
        out += SID_ALPHABET[v >> 12 & 63];
        out += SID_ALPHABET[v >> 6 & 63];
        out += SID_ALPHABET[v & 63];
    }
    return out;
}

namespace {

class Session final : public EngineSession, public std::enable_shared_from_this<Session> {
public:
    Session(Engine::Impl& engine, std::string sid, Transport transport);
    ~Session() override;

    const std::string& sid() const override { return sid_; }
    void send_packet(std::string packet) override;
    void close(std::string_view reason) override;
    bool closed() const override { return closed_; }

    void start_heartbeat() { schedule_ping(); }
    // One packet that arrived on the session's current transport (a POST record or a WS frame).
    void on_packet(const EioView& packet);
    void on_binary(std::string_view bytes);
    void wake() {
        if (get_held_) {
            get_wake_.cancel();
        }
        pump_ws();
    }
    asio::awaitable<void> wait_for_get();
    // Starts writing the queue on the WebSocket unless a write is already under way; once the
    // session is closed and the queue is empty, sends the close frame instead.
    void pump_ws();

    void begin_upgrade(std::shared_ptr<WsStream> probe);
    void on_probe_answered();
    void abort_upgrade();
    void complete_upgrade(std::shared_ptr<WsStream> ws);
    // Reads the session's WebSocket until it ends; returns when it has.
    asio::awaitable<void> run_ws_reader();

    Engine::Impl* engine_;
    std::string sid_;
    Transport transport_;
    bool upgrading_ = false;
    bool closed_ = false;
    bool get_held_ = false;
    std::uint64_t get_seq_ = 0;  // tells the current held GET from earlier ones
    bool post_active_ = false;
    bool awaiting_pong_ = false;
    std::vector<std::string> queue_;
    // Bytes not yet handed to the kernel: what is queued, what the polling answer being written
    // carries, and what is left of the WebSocket batch. Their sum is held under the queue cap.
    std::size_t queued_bytes_ = 0;
    std::size_t poll_inflight_bytes_ = 0;
    std::size_t ws_inflight_bytes_ = 0;
    asio::ip::tcp::socket* poll_socket_ = nullptr;  // the polling answer's socket while it is written
    std::shared_ptr<WsStream> ws_;
    std::shared_ptr<WsStream> probe_;
    std::shared_ptr<EngineListener> listener_;

private:
    void drop_unread_client();
    void schedule_ping();
    void send_ping();
    void tick_noop();
    void write_next();
    void read_ws();
    void on_ws_read(const beast::error_code& ec);
    void on_ws_message();

    const std::size_t max_queued_bytes_;
    bool dropping_ = false;  // over the queue cap; the session closes on the next turn of the loop
    const std::chrono::milliseconds write_timeout_;

    // The WebSocket side's only writer state: one message in flight at a time, each packet its own
    // message. `ws_batch_` holds what was taken from the queue, written from `ws_batch_pos_` on.
    bool ws_writing_ = false;
    bool ws_done_ = false;  // the close frame went out, or a write failed
    std::vector<std::string> ws_batch_;
    std::size_t ws_batch_pos_ = 0;
    beast::flat_buffer ws_read_buffer_;
    bool ws_reading_ = false;  // the reader runs from plain completion handlers, no coroutine

    asio::steady_timer reader_done_;  // the handler call that took the stream waits on it

    asio::steady_timer get_wake_;  // the held GET sleeps on it; cancel() wakes it
    asio::steady_timer heartbeat_;
    asio::steady_timer upgrade_timer_;
    asio::steady_timer noop_timer_;
};

}  // namespace

struct Engine::Impl {
    asio::any_io_executor ex;
    SocketioOptions options;
    OpenHandler on_open;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
    std::string open_tail_polling;  // the open packet after the sid, precomputed
    std::string open_tail_ws;
    std::vector<EioView> scratch;   // reused for every POST body
    std::size_t held_gets = 0;
    bool stopping = false;  // set by stop(): no session is opened any more

    Impl(asio::any_io_executor e, SocketioOptions o, OpenHandler h)
        : ex(std::move(e)), options(std::move(o)), on_open(std::move(h)) {
        auto numbers = "\"pingInterval\":" + std::to_string(options.ping_interval.count()) +
                       ",\"pingTimeout\":" + std::to_string(options.ping_timeout.count()) +
                       ",\"maxPayload\":" + std::to_string(options.max_payload) + "}";
        open_tail_polling = "\",\"upgrades\":[\"websocket\"]," + numbers;
        open_tail_ws = "\",\"upgrades\":[]," + numbers;
    }

    bool origin_ok(std::string_view origin) const {
        return options.origin_allowed && options.origin_allowed(origin);
    }

    std::shared_ptr<Session> find(const std::string& sid) {
        auto it = sessions.find(sid);
        return it == sessions.end() ? nullptr : it->second;
    }

    std::shared_ptr<Session> open_session(Transport transport) {
        std::string sid = make_session_id();
        while (sessions.count(sid) != 0) {
            sid = make_session_id();
        }
        auto s = std::make_shared<Session>(*this, sid, transport);
        sessions.emplace(std::move(sid), s);
        return s;
    }

    void attach_listener(const std::shared_ptr<Session>& s) {
        if (on_open) {
            s->listener_ = on_open(s);
        }
        s->start_heartbeat();
    }

    std::string open_packet(const std::string& sid, Transport transport) const {
        std::string p = "0{\"sid\":\"";
        p += sid;
        p += transport == Transport::polling ? open_tail_polling : open_tail_ws;
        return p;
    }

    asio::awaitable<http::RawOutcome> fail(beast::tcp_stream& stream, ReplyContext& ctx, bool upgrade, EioError e);
    asio::awaitable<http::RawOutcome> preflight(beast::tcp_stream& stream, ReplyContext& ctx,
                                                bhttp::request<bhttp::string_body>& req);
    asio::awaitable<http::RawOutcome> polling_handshake(beast::tcp_stream& stream, ReplyContext& ctx);
    asio::awaitable<http::RawOutcome> poll_get(std::shared_ptr<Session> s, beast::tcp_stream& stream,
                                               ReplyContext& ctx);
    asio::awaitable<http::RawOutcome> poll_post(std::shared_ptr<Session> s, beast::tcp_stream& stream,
                                                beast::flat_buffer& buffer,
                                                bhttp::request_parser<bhttp::string_body>& parser, ReplyContext& ctx);
    asio::awaitable<http::RawOutcome> websocket_open(beast::tcp_stream& stream,
                                                     bhttp::request<bhttp::string_body>& req);
    asio::awaitable<http::RawOutcome> websocket_upgrade(std::shared_ptr<Session> s, beast::tcp_stream& stream,
                                                        bhttp::request<bhttp::string_body>& req);
    asio::awaitable<std::shared_ptr<WsStream>> accept_ws(beast::tcp_stream& stream,
                                                         bhttp::request<bhttp::string_body>& req);
};

namespace {

Session::Session(Engine::Impl& engine, std::string sid, Transport transport)
    : engine_(&engine),
      sid_(std::move(sid)),
      transport_(transport),
      max_queued_bytes_(engine.options.max_queued_bytes),
      write_timeout_(engine.options.write_timeout),
      reader_done_(engine.ex),
      get_wake_(engine.ex),
      heartbeat_(engine.ex),
      upgrade_timer_(engine.ex),
      noop_timer_(engine.ex) {}

Session::~Session() = default;

void Session::send_packet(std::string packet) {
    if (closed_ || dropping_) {
        return;
    }
    // A packet larger than the cap still goes out when little is waiting: "little", not "nothing",
    // because the last write's bytes stay counted until its completion runs, which may come after
    // the client has already read them.
    std::size_t pending = queued_bytes_ + poll_inflight_bytes_ + ws_inflight_bytes_;
    if (pending > SMALL_BACKLOG_BYTES && pending + packet.size() > max_queued_bytes_) {
        // Not in place: senders loop over the socket table, which closing the session changes.
        dropping_ = true;
        asio::post(get_wake_.get_executor(), [self = shared_from_this()] { self->drop_unread_client(); });
        return;
    }
    queued_bytes_ += packet.size();
    queue_.push_back(std::move(packet));
    wake();
}

// The client isn't taking what it is sent, so nothing queued would reach it: the transport goes at
// once rather than a write deadline later, and what was waiting for it is freed. A write under way
// ends with an error once its socket is closed, and frees its buffers then.
void Session::drop_unread_client() {
    if (closed_) {
        return;
    }
    log::info("🔌 Engine.IO session " + sid_ + " closed: more than " + std::to_string(max_queued_bytes_) +
              " bytes waiting for a client that does not read");
    queue_.clear();
    queued_bytes_ = 0;
    boost::system::error_code ignored;
    if (ws_) {
        ws_done_ = true;  // no close frame: it would only queue behind what the client never reads
        ws_->next_layer().close(ignored);
    }
    if (poll_socket_ != nullptr) {
        poll_socket_->close(ignored);
    }
    close("transport error");
}

void Session::close(std::string_view reason) {
    if (closed_) {
        return;
    }
    auto self = shared_from_this();
    closed_ = true;
    heartbeat_.cancel();
    abort_upgrade();
    if (transport_ == Transport::polling) {
        queue_.emplace_back(1, static_cast<char>(EioType::close));
        ++queued_bytes_;
    }
    wake();
    if (engine_ != nullptr) {
        engine_->sessions.erase(sid_);
    }
    if (reason == "ping timeout") {
        log::info("🔌 Engine.IO session " + sid_ + " closed: ping timeout");
    }
    if (auto listener = std::move(listener_)) {
        listener->on_close(reason);
    }
}

void Session::schedule_ping() {
    heartbeat_.expires_after(engine_->options.ping_interval);
    heartbeat_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto s = weak.lock();
        if (!ec && s && !s->closed_) {
            s->send_ping();
        }
    });
}

void Session::send_ping() {
    awaiting_pong_ = true;
    send_packet(std::string(1, static_cast<char>(EioType::ping)));
    heartbeat_.expires_after(engine_->options.ping_timeout);
    heartbeat_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto s = weak.lock();
        if (!ec && s && s->awaiting_pong_) {
            s->close("ping timeout");
        }
    });
}

void Session::on_packet(const EioView& packet) {
    if (closed_) {
        return;
    }
    if (packet.base64) {
        auto bytes = decode_base64(packet.data);
        if (!bytes) {
            close("parse error");
            return;
        }
        on_binary(*bytes);
        return;
    }
    switch (packet.type) {
    case EioType::message:
        if (listener_) {
            listener_->on_message(packet.data, false);
        }
        break;
    case EioType::pong:
        if (awaiting_pong_) {
            awaiting_pong_ = false;
            schedule_ping();
        }
        break;
    case EioType::close:
        close("transport close");
        break;
    case EioType::noop:
    case EioType::upgrade:
        break;
    case EioType::ping:  // v4 clients never ping
    case EioType::open:
        close("parse error");
        break;
    }
}

void Session::on_binary(std::string_view bytes) {
    if (!closed_ && listener_) {
        listener_->on_message(bytes, true);
    }
}

asio::awaitable<void> Session::wait_for_get() {
    get_wake_.expires_at(asio::steady_timer::time_point::max());
    co_await get_wake_.async_wait(AS_TUPLE);
}

void Session::pump_ws() {
    if (ws_writing_ || ws_done_ || !ws_ || transport_ != Transport::websocket) {
        return;
    }
    if (!queue_.empty()) {
        ws_writing_ = true;
        ws_batch_.clear();
        ws_batch_.swap(queue_);
        ws_batch_pos_ = 0;
        ws_inflight_bytes_ += queued_bytes_;
        queued_bytes_ = 0;
        write_next();
        return;
    }
    if (closed_) {
        // No status in the close frame: clients see 1005, as with Node.
        ws_done_ = true;
        ws_writing_ = true;
        ws_->deadline.arm(write_timeout_);
        ws_->async_close(websocket::close_reason{}, [self = shared_from_this()](const beast::error_code&) {
            self->ws_writing_ = false;
            self->ws_->deadline.disarm();
        });
        return;
    }
    ws_->deadline.disarm();
}

// Writes the batch back to back, one message per packet, then takes whatever was queued meanwhile.
void Session::write_next() {
    if (ws_batch_pos_ == ws_batch_.size()) {
        ws_writing_ = false;
        pump_ws();
        return;
    }
    const std::string& packet = ws_batch_[ws_batch_pos_];
    // Beast writes a message in one operation, so progress is counted per message: each must be
    // taken within the deadline, however long the whole batch takes.
    ws_->deadline.arm(write_timeout_);
    ws_->async_write(asio::buffer(packet), [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
        if (ec) {
            if (self->ws_->deadline.expired() && !self->closed_) {
                log::info("🔌 Engine.IO session " + self->sid_ + " closed: the client stopped reading");
            }
            self->ws_done_ = true;
            self->ws_writing_ = false;
            self->ws_batch_.clear();
            self->ws_inflight_bytes_ = 0;
            self->close("transport error");
            self->queue_.clear();
            self->queued_bytes_ = 0;
            return;
        }
        std::string& written = self->ws_batch_[self->ws_batch_pos_];
        self->ws_inflight_bytes_ -= written.size();
        std::string().swap(written);
        ++self->ws_batch_pos_;
        self->write_next();
    });
}

void Session::begin_upgrade(std::shared_ptr<WsStream> probe) {
    upgrading_ = true;
    probe_ = std::move(probe);
    upgrade_timer_.expires_after(engine_->options.upgrade_timeout);
    upgrade_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto s = weak.lock();
        if (!ec && s && s->upgrading_) {
            s->abort_upgrade();
        }
    });
}

void Session::on_probe_answered() {
    // The client sends `5` only once its in-flight GET has returned, so release it now and keep
    // releasing any GET that comes in until the upgrade ends.
    tick_noop();
}

void Session::tick_noop() {
    if (!upgrading_ || closed_) {
        return;
    }
    if (get_held_ && queue_.empty()) {
        send_packet(std::string(1, static_cast<char>(EioType::noop)));
    }
    noop_timer_.expires_after(engine_->options.upgrade_noop_interval);
    noop_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto s = weak.lock();
        if (!ec && s) {
            s->tick_noop();
        }
    });
}

void Session::abort_upgrade() {
    upgrading_ = false;
    upgrade_timer_.cancel();
    noop_timer_.cancel();
    if (probe_) {
        beast::error_code ignored;
        probe_->next_layer().close(ignored);
        probe_.reset();
    }
}

void Session::complete_upgrade(std::shared_ptr<WsStream> ws) {
    upgrading_ = false;
    upgrade_timer_.cancel();
    noop_timer_.cancel();
    probe_.reset();
    transport_ = Transport::websocket;
    ws_ = std::move(ws);
    wake();  // a GET still held answers `6` and leaves the queue to the WebSocket
}

asio::awaitable<void> Session::run_ws_reader() {
    ws_reading_ = true;
    read_ws();
    while (ws_reading_) {
        reader_done_.expires_at(asio::steady_timer::time_point::max());
        co_await reader_done_.async_wait(AS_TUPLE);
    }
}

void Session::read_ws() {
    ws_->async_read(ws_read_buffer_,
                    [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->on_ws_read(ec); });
}

void Session::on_ws_read(const beast::error_code& ec) {
    if (ec) {
        close(ec == websocket::error::message_too_big ? "parse error" : "transport close");
    } else {
        try {
            on_ws_message();
        } catch (const std::exception& e) {
            // Nothing above may take the loop down; the session can't be trusted after this.
            log::error(std::string("❌ Engine.IO WebSocket message handling failed: ") + e.what());
            close("transport error");
        } catch (...) {
            log::error("❌ Engine.IO WebSocket message handling failed");
            close("transport error");
        }
        ws_read_buffer_.consume(ws_read_buffer_.size());
        if (!closed_) {
            read_ws();
            return;
        }
    }
    ws_reading_ = false;
    reader_done_.cancel();
}

void Session::on_ws_message() {
    std::string_view data(static_cast<const char*>(ws_read_buffer_.data().data()), ws_read_buffer_.size());
    if (ws_->got_binary()) {
        on_binary(data);
    } else if (auto packet = decode_eio_text(data)) {
        on_packet(*packet);
    } else {
        close("parse error");
    }
}

}  // namespace

asio::awaitable<http::RawOutcome> Engine::Impl::fail(beast::tcp_stream& stream, ReplyContext& ctx, bool upgrade,
                                                     EioError e) {
    int status = e == EioError::forbidden ? 403 : 400;
    std::string_view message = _error_message(e);
    if (upgrade) {
        // An upgrade request gets a bare answer and the connection ends; there is no CORS on WS.
        ReplyContext raw;
        raw.keep_alive = false;
        raw.write_timeout = ctx.write_timeout;
        raw.deadline = ctx.deadline;
        co_await _write_reply(stream, status, raw, "text/html", message);
        co_return http::RawOutcome::close;
    }
    std::string body = "{\"code\":" + std::to_string(static_cast<int>(e)) + ",\"message\":\"";
    body += message;
    body += "\"}";
    bool ok = co_await _write_reply(stream, status, ctx, "application/json", body);
    co_return _outcome(ok, ctx);
}

asio::awaitable<http::RawOutcome> Engine::Impl::preflight(beast::tcp_stream& stream, ReplyContext& ctx,
                                                          bhttp::request<bhttp::string_body>& req) {
    if (!ctx.cors.empty()) {
        ctx.cors += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
        auto requested = req[bhttp::field::access_control_request_headers];
        if (!requested.empty() && !_has_control_chars(requested)) {
            ctx.cors += "Access-Control-Allow-Headers: ";
            ctx.cors.append(requested.data(), requested.size());
            ctx.cors += "\r\n";
        }
        ctx.cors += "Access-Control-Max-Age: 600\r\n";
    }
    bool ok = co_await _write_reply(stream, 204, ctx, "", "");
    co_return _outcome(ok, ctx);
}

asio::awaitable<http::RawOutcome> Engine::Impl::polling_handshake(beast::tcp_stream& stream, ReplyContext& ctx) {
    auto s = open_session(Transport::polling);
    std::string body = open_packet(s->sid_, Transport::polling);
    attach_listener(s);
    bool ok = co_await _write_reply(stream, 200, ctx, "text/plain; charset=UTF-8", body, true);
    if (!ok) {
        s->close("transport error");
    }
    co_return _outcome(ok, ctx);
}

asio::awaitable<http::RawOutcome> Engine::Impl::poll_get(std::shared_ptr<Session> s, beast::tcp_stream& stream,
                                                         ReplyContext& ctx) {
    if (s->get_held_) {
        // Two GETs at once mean the client lost track of its own poll; Node ends the session too.
        bool ok = co_await _write_reply(stream, 400, ctx, "", "");
        s->close("transport error");
        co_return _outcome(ok, ctx);
    }
    s->get_held_ = true;
    ++held_gets;
    std::uint64_t poll_id = ++s->get_seq_;
    bool parked = false;
    while (s->queue_.empty() && !s->closed_ && s->transport_ == Transport::polling) {
        if (!parked) {
            // A client that goes away (tab closed) while its GET is parked ends the session now
            // rather than a heartbeat later. Readable with nothing to read means the peer closed.
            parked = true;
            stream.socket().async_wait(
                asio::ip::tcp::socket::wait_read,
                [weak = std::weak_ptr<Session>(s), poll_id, &stream](const boost::system::error_code& ec) {
                    auto live = weak.lock();
                    if (ec || !live || !live->get_held_ || live->get_seq_ != poll_id) {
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
    s->get_held_ = false;
    if (parked) {
        boost::system::error_code ignored;
        stream.socket().cancel(ignored);
    }
    std::string body;
    if (s->transport_ != Transport::polling || s->queue_.empty()) {
        body.assign(1, static_cast<char>(EioType::noop));
    } else if (s->queue_.size() == 1) {
        body = std::move(s->queue_.front());
        s->queue_.clear();
    } else {
        std::size_t total = s->queue_.size();
        for (const auto& p : s->queue_) {
            total += p.size();
        }
        body.reserve(total);
        for (std::size_t i = 0; i < s->queue_.size(); ++i) {
            if (i > 0) {
                body += EIO_RECORD_SEPARATOR;
            }
            body += s->queue_[i];
        }
        s->queue_.clear();
    }
    if (s->transport_ == Transport::polling) {
        s->poll_inflight_bytes_ = s->queued_bytes_;
        s->queued_bytes_ = 0;
    }
    s->poll_socket_ = &stream.socket();
    bool ok = co_await _write_reply(stream, 200, ctx, "text/plain; charset=UTF-8", body, true);
    s->poll_socket_ = nullptr;
    s->poll_inflight_bytes_ = 0;
    if (!ok) {
        // What this answer carried is lost, so the session can't go on.
        s->close("transport error");
    }
    co_return _outcome(ok, ctx);
}

asio::awaitable<http::RawOutcome> Engine::Impl::poll_post(std::shared_ptr<Session> s, beast::tcp_stream& stream,
                                                          beast::flat_buffer& buffer,
                                                          bhttp::request_parser<bhttp::string_body>& parser,
                                                          ReplyContext& ctx) {
    auto& req = parser.get();
    auto content_type = req[bhttp::field::content_type];
    bool binary_body = beast::iequals(content_type.substr(0, content_type.find(';')), "application/octet-stream");
    if (binary_body || s->post_active_) {
        // v4 polling carries text only, and a second POST at once means the client is confused.
        bool ok = co_await _write_reply(stream, 400, ctx, "", "");
        s->close("transport error");
        co_return _outcome(ok, ctx);
    }
    auto declared = parser.content_length();
    if (declared && *declared > options.max_payload) {
        ctx.keep_alive = false;
        co_await _write_reply(stream, 413, ctx, "", "");
        s->close("transport error");
        co_return http::RawOutcome::close;
    }
    s->post_active_ = true;
    parser.body_limit(options.max_payload);
    auto& deadline = ctx.watch(stream.socket());
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
        // curl asks before sending bodies over 1 KiB and would otherwise stall a second.
        static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await _write_with_deadline(stream.socket(), asio::buffer(CONTINUE), deadline, ctx.write_timeout)) {
            s->post_active_ = false;
            co_return http::RawOutcome::close;
        }
    }
    deadline.arm(options.post_timeout);
    auto [ec, n] = co_await bhttp::async_read(stream.socket(), buffer, parser, AS_TUPLE);
    deadline.disarm();
    s->post_active_ = false;
    if (ec == bhttp::error::body_limit) {
        ctx.keep_alive = false;
        co_await _write_reply(stream, 413, ctx, "", "");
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
            if (s->closed_) {
                break;
            }
            s->on_packet(p);
        }
    }
    packets.clear();
    bool ok = co_await _write_reply(stream, 200, ctx, "text/html", "ok");
    co_return _outcome(ok, ctx);
}

asio::awaitable<std::shared_ptr<WsStream>> Engine::Impl::accept_ws(beast::tcp_stream& stream,
                                                                   bhttp::request<bhttp::string_body>& req) {
    // The HTTP session keeps its (now empty) tcp_stream until this handler returns. The socket
    // moves to the io_context's concrete executor; anything but an io_context can't carry it.
    asio::any_io_executor stream_ex = stream.get_executor();
    const auto* io_ex = stream_ex.target<asio::io_context::executor_type>();
    if (io_ex == nullptr) {
        co_return nullptr;
    }
    beast::error_code ec;
    asio::ip::tcp::socket plain = stream.release_socket();
    auto protocol = plain.local_endpoint(ec).protocol();
    if (ec) {
        co_return nullptr;
    }
    auto fd = plain.release(ec);
    if (ec) {
        co_return nullptr;
    }
    WsSocket socket(*io_ex);
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        co_return nullptr;
    }
    auto ws = std::make_shared<WsStream>(std::move(socket));
    // Each packet is its own small frame; without this, Nagle holds a reply back for the peer's
    // delayed ACK and a ping/pong round trip costs tens of milliseconds.
    beast::error_code ignored;
    ws->next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = WS_HANDSHAKE_TIMEOUT;
    t.idle_timeout = websocket::stream_base::none();  // the Engine.IO heartbeat watches liveness
    t.keep_alive_pings = false;
    ws->set_option(t);
    ws->read_message_max(options.max_payload);
    ws->auto_fragment(false);
    ws->text(true);
    ws->deadline.arm(options.write_timeout);
    auto [aec] = co_await ws->async_accept(req, AS_TUPLE);
    ws->deadline.disarm();
    if (aec) {
        co_return nullptr;
    }
    co_return ws;
}

asio::awaitable<http::RawOutcome> Engine::Impl::websocket_open(beast::tcp_stream& stream,
                                                               bhttp::request<bhttp::string_body>& req) {
    auto ws = co_await accept_ws(stream, req);
    if (!ws) {
        co_return http::RawOutcome::taken;
    }
    if (stopping) {
        // The stop came while the handshake was under way.
        ws->deadline.arm(options.write_timeout);
        co_await ws->async_close(websocket::close_reason{}, AS_TUPLE);
        co_return http::RawOutcome::taken;
    }
    auto s = open_session(Transport::websocket);
    s->ws_ = ws;
    s->queue_.push_back(open_packet(s->sid_, Transport::websocket));
    s->queued_bytes_ += s->queue_.back().size();
    attach_listener(s);
    s->pump_ws();
    co_await s->run_ws_reader();
    co_return http::RawOutcome::taken;
}

asio::awaitable<http::RawOutcome> Engine::Impl::websocket_upgrade(std::shared_ptr<Session> s,
                                                                  beast::tcp_stream& stream,
                                                                  bhttp::request<bhttp::string_body>& req) {
    auto ws = co_await accept_ws(stream, req);
    if (!ws) {
        co_return http::RawOutcome::taken;
    }
    if (s->closed_ || s->upgrading_ || s->transport_ != Transport::polling) {
        ws->deadline.arm(options.write_timeout);
        co_await ws->async_close(websocket::close_reason{}, AS_TUPLE);
        co_return http::RawOutcome::taken;
    }
    s->begin_upgrade(ws);
    beast::flat_buffer buffer;
    bool probed = false;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, AS_TUPLE);
        if (ec || s->closed_ || !s->upgrading_ || s->probe_ != ws) {
            if (s->probe_ == ws) {
                s->abort_upgrade();
            }
            co_return http::RawOutcome::taken;
        }
        std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
        bool is_text = !ws->got_binary();
        if (is_text && !probed && data == "2probe") {
            buffer.consume(buffer.size());
            ws->deadline.arm(options.write_timeout);
            auto [wec, wn] = co_await ws->async_write(asio::buffer(std::string_view("3probe")), AS_TUPLE);
            ws->deadline.disarm();
            if (wec || s->closed_ || s->probe_ != ws) {
                if (s->probe_ == ws) {
                    s->abort_upgrade();
                }
                co_return http::RawOutcome::taken;
            }
            probed = true;
            s->on_probe_answered();
            continue;
        }
        if (is_text && data == "5") {
            buffer.consume(buffer.size());
            break;
        }
        // Anything else on a probe means this WebSocket is not the session's; the polling side goes on.
        s->abort_upgrade();
        co_return http::RawOutcome::taken;
    }
    s->complete_upgrade(ws);
    co_await s->run_ws_reader();
    co_return http::RawOutcome::taken;
}

Engine::Engine(asio::any_io_executor ex, SocketioOptions options, OpenHandler on_open)
    : impl_(std::make_unique<Impl>(std::move(ex), std::move(options), std::move(on_open))) {}

Engine::~Engine() {
    // Sessions still referenced by their transports' coroutines must not reach back into us.
    auto sessions = std::move(impl_->sessions);
    for (auto& [sid, s] : sessions) {
        s->close("server shutting down");
        s->engine_ = nullptr;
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
        if (_has_control_chars(origin)) {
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

    Query q = _parse_query(req.target());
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
            if (s->upgrading_ || s->transport_ != Transport::polling) {
                co_return co_await impl.fail(stream, ctx, upgrade, EioError::bad_request);
            }
            co_return co_await impl.websocket_upgrade(std::move(s), stream, req);
        }
        if (is_ws || s->transport_ != Transport::polling) {
            co_return co_await impl.fail(stream, ctx, upgrade, EioError::bad_request);
        }
        if (req.method() == bhttp::verb::get) {
            co_return co_await impl.poll_get(std::move(s), stream, ctx);
        }
        if (post) {
            co_return co_await impl.poll_post(std::move(s), stream, buffer, parser, ctx);
        }
        bool ok = co_await _write_reply(stream, 500, ctx, "", "");
        co_return _outcome(ok, ctx);
    }

    if (impl.stopping) {
        // Shutting down: a client that retries meanwhile is told to come back later.
        ctx.keep_alive = false;
        bool ok = co_await _write_reply(stream, 503, ctx, "", "");
        co_return _outcome(ok, ctx);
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
