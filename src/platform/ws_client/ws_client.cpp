#include "platform/ws_client/ws_client.h"

#include "platform/log/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include <map>
#include <utility>

namespace vellorin::ws_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A polite close waits this long for the peer's close frame before the socket is simply closed.
constexpr std::chrono::seconds CLOSE_TIMEOUT{2};

using PlainStream = websocket::stream<tcp::socket>;
using TlsStream = websocket::stream<ssl::stream<tcp::socket>>;

struct Target {
    bool tls = false;
    std::string host;         // name or address, without IPv6 brackets
    std::string port;         // "80"/"443" when the URL has none
    std::string host_header;  // host[:port] as written in the URL
    std::string resource;     // path and query
};

Target _parse(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        throw ConnectError("Invalid WebSocket URL: " + url);
    }
    Target t;
    const std::string scheme = parsed->scheme();
    if (scheme == "wss") {
        t.tls = true;
    } else if (scheme != "ws") {
        throw ConnectError("Unsupported WebSocket URL scheme: " + scheme);
    }
    t.host = parsed->host_address();
    if (t.host.empty()) {
        throw ConnectError("WebSocket URL has no host: " + url);
    }
    t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
    t.host_header = parsed->encoded_host_and_port();
    t.resource = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) {
        t.resource += "?" + std::string(parsed->encoded_query());
    }
    return t;
}

// Made on the first wss connection that uses the bundle and kept for the process: a server that
// never speaks wss never starts OpenSSL's machinery. Loop thread only.
std::shared_ptr<ssl::context> _tls_context(const std::string& ca_file) {
    static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
    auto& ctx = contexts[ca_file];
    if (!ctx) {
        auto made = std::make_shared<ssl::context>(ssl::context::tls_client);
        made->set_verify_mode(ssl::verify_peer);
        error_code ec;
        if (!ca_file.empty()) {
            made->load_verify_file(ca_file, ec);
            if (ec) {
                log::error("⚠️ CA bundle unusable for WebSocket TLS, using the system trust store: " + ec.message());
            }
        }
        if (ca_file.empty() || ec) {
            made->set_default_verify_paths();
        }
        ctx = std::move(made);
    }
    return ctx;
}

// Completion tokens of the operations below carry no cancellation slot: a cancellation of the
// caller closes the socket instead (abort), which ends whatever is pending at once, TLS and
// WebSocket layers included.
inline auto _unslotted() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)); }

struct Core : std::enable_shared_from_this<Core> {
    explicit Core(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}

    tcp::resolver resolver;
    asio::steady_timer timer;
    std::shared_ptr<ssl::context> tls_ctx;  // outlives the TLS stream
    std::optional<PlainStream> plain;
    std::optional<TlsStream> tls;
    beast::flat_buffer buffer;
    bool cancelled = false;
    bool timed_out = false;
    bool finished = false;  // the peer's close was read

    tcp::socket& socket() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }

    template <class F>
    auto with_stream(F&& f) {
        return tls ? f(*tls) : f(*plain);
    }

    void abort() {
        error_code ignored;
        resolver.cancel();
        socket().close(ignored);
    }

    // The socket is closed unless disarm() comes within `d`.
    void arm(std::chrono::steady_clock::duration d) {
        timer.expires_after(d);
        timer.async_wait([weak = weak_from_this()](error_code ec) {
            if (auto self = weak.lock(); self && !ec) {
                self->timed_out = true;
                self->abort();
            }
        });
    }
    void disarm() { timer.cancel(); }
};

// While alive, a cancellation of the awaiting coroutine closes the socket.
class AbortOnCancel {
public:
    AbortOnCancel(asio::cancellation_slot slot, const std::shared_ptr<Core>& core) : slot_(slot) {
        if (slot_.is_connected()) {
            slot_.assign([weak = std::weak_ptr<Core>(core)](asio::cancellation_type) {
                if (auto c = weak.lock()) {
                    c->cancelled = true;
                    c->abort();
                }
            });
        }
    }
    ~AbortOnCancel() {
        if (slot_.is_connected()) {
            slot_.clear();
        }
    }
    AbortOnCancel(const AbortOnCancel&) = delete;
    AbortOnCancel& operator=(const AbortOnCancel&) = delete;

private:
    asio::cancellation_slot slot_;
};

}  // namespace

struct Connection::Impl {
    std::shared_ptr<Core> core;
};

namespace {

[[noreturn]] void _throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

// A failed step of the connection: the caller's cancellation, the handshake deadline, or the
// step's own error.
void _check_connect(const Core& core, const error_code& ec, const char* step) {
    if (core.cancelled) {
        _throw_aborted();
    }
    if (core.timed_out) {
        throw ConnectError(std::string("WebSocket handshake timed out during ") + step);
    }
    if (ec) {
        throw ConnectError(std::string("WebSocket ") + step + " failed: " + ec.message());
    }
}

}  // namespace

asio::awaitable<Connection> Connection::connect(std::string url, ConnectOptions options) {
    const Target target = _parse(url);
    auto ex = co_await asio::this_coro::executor;
    auto core = std::make_shared<Core>(ex);
    if (target.tls) {
        core->tls_ctx = _tls_context(options.ca_file);
        core->tls.emplace(ex, *core->tls_ctx);
    } else {
        core->plain.emplace(ex);
    }
    AbortOnCancel guard((co_await asio::this_coro::cancellation_state).slot(), core);
    core->arm(options.handshake_timeout);

    auto [rec, endpoints] = co_await core->resolver.async_resolve(target.host, target.port, _unslotted());
    _check_connect(*core, rec, "name resolution");
    auto [cec, endpoint] = co_await asio::async_connect(core->socket(), endpoints, _unslotted());
    _check_connect(*core, cec, "connect");
    (void)endpoint;

    if (core->tls) {
        auto& layer = core->tls->next_layer();
        error_code addr_ec;
        (void)asio::ip::make_address(target.host, addr_ec);
        // SNI is for names only (RFC 6066 section 3); an address is checked against the
        // certificate's IP entries by the same verification.
        if (addr_ec && !SSL_set_tlsext_host_name(layer.native_handle(), target.host.c_str())) {
            throw ConnectError("WebSocket TLS setup failed: server name not accepted");
        }
        layer.set_verify_callback(ssl::host_name_verification(target.host));
        auto [hec] = co_await layer.async_handshake(ssl::stream_base::client, _unslotted());
        _check_connect(*core, hec, "TLS handshake");
    }

    auto [uec] = co_await core->with_stream([&](auto& ws) {
        ws.read_message_max(options.max_message_bytes);
        ws.auto_fragment(false);
        return ws.async_handshake(target.host_header, target.resource, _unslotted());
    });
    _check_connect(*core, uec, "upgrade");
    core->disarm();
    co_return Connection(std::make_unique<Impl>(Impl{std::move(core)}));
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (impl_) {
            impl_->core->abort();
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Connection::~Connection() {
    if (impl_) {
        impl_->core->disarm();
        impl_->core->abort();
    }
}

asio::awaitable<std::optional<Message>> Connection::read() {
    auto core = impl_->core;
    if (core->finished) {
        co_return std::nullopt;
    }
    AbortOnCancel guard((co_await asio::this_coro::cancellation_state).slot(), core);
    auto [ec, n] = co_await core->with_stream([&](auto& ws) { return ws.async_read(core->buffer, _unslotted()); });
    (void)n;
    if (core->cancelled) {
        _throw_aborted();
    }
    if (ec == websocket::error::closed) {
        const auto code = core->with_stream([](auto& ws) { return ws.reason().code; });
        if (code == websocket::close_code::normal || code == websocket::close_code::none || code == websocket::close_code::no_status) {
            core->finished = true;
            co_return std::nullopt;
        }
        throw ReadError("WebSocket closed by the peer with code " + std::to_string(code));
    }
    if (ec == websocket::error::message_too_big) {
        throw ReadError("WebSocket message larger than the limit");
    }
    if (ec) {
        throw ReadError("WebSocket connection lost: " + ec.message());
    }
    Message m;
    m.text = core->with_stream([](auto& ws) { return ws.got_text(); });
    m.data = beast::buffers_to_string(core->buffer.data());
    core->buffer.consume(core->buffer.size());
    co_return m;
}

asio::awaitable<void> Connection::close() {
    auto core = impl_->core;
    if (core->finished || !core->socket().is_open()) {
        core->abort();
        co_return;
    }
    try {
        AbortOnCancel guard((co_await asio::this_coro::cancellation_state).slot(), core);
        core->arm(CLOSE_TIMEOUT);
        auto [ec] = co_await core->with_stream(
            [](auto& ws) { return ws.async_close(websocket::close_reason(websocket::close_code::normal), _unslotted()); });
        (void)ec;
    } catch (...) {
        // Closing is best effort: the socket goes below in every case.
    }
    core->disarm();
    core->abort();
}

}  // namespace vellorin::ws_client
