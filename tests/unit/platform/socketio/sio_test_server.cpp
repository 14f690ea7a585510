#include "unit/platform/socketio/sio_test_server.h"

#include "platform/http/raw_handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace vellorin::socketio::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

bool test_origin_allowed(std::string_view origin) {
    return origin.rfind("http://localhost", 0) == 0 || origin.rfind("http://127.0.0.1", 0) == 0;
}

SocketioOptions fast_options() {
    SocketioOptions o;
    o.ping_interval = std::chrono::milliseconds(300);
    o.ping_timeout = std::chrono::milliseconds(200);
    o.max_payload = 1000;
    o.upgrade_timeout = std::chrono::milliseconds(1000);
    o.connect_timeout = std::chrono::milliseconds(2000);
    o.post_timeout = std::chrono::milliseconds(2000);
    o.upgrade_noop_interval = std::chrono::milliseconds(50);
    o.origin_allowed = test_origin_allowed;
    return o;
}

namespace {

// The part of the HTTP session the realtime channel relies on: a fresh parser per request, the
// header read, then the raw hand-off for /socket.io/ and a 404 for anything else.
asio::awaitable<void> _serve(tcp::socket socket, std::shared_ptr<http::RawHandler> handler) {
    beast::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        auto target = parser.get().target();
        if (target.rfind("/socket.io/", 0) == 0) {
            auto outcome = co_await handler->handle(stream, buffer, parser);
            if (outcome != http::RawOutcome::keep_alive) {
                if (outcome == http::RawOutcome::close) {
                    beast::error_code ignored;
                    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                }
                co_return;
            }
            continue;
        }
        bhttp::response<bhttp::string_body> res{bhttp::status::not_found, 11};
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> _accept_loop(tcp::acceptor& acceptor, std::shared_ptr<http::RawHandler> handler) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        asio::co_spawn(acceptor.get_executor(), _serve(std::move(socket), handler), asio::detached);
    }
}

std::string _lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

SioTestServer::SioTestServer(SocketioOptions options) {
    sio_ = std::make_unique<SocketioServer>(ioc_.get_executor(), std::move(options));
    acceptor_ = std::make_unique<tcp::acceptor>(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(ioc_, _accept_loop(*acceptor_, sio_->raw_handler()), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
}

SioTestServer::~SioTestServer() {
    on_loop([this] {
        acceptor_->close();
        sio_->close_all();
    });
    ioc_.stop();
    thread_.join();
    sio_.reset();
}

bool SioTestServer::wait_held_polls(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
        if (on_loop([this] { return sio_->held_poll_count(); }) == n) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

HttpConn::HttpConn(std::uint16_t port) : socket_(ioc_), port_(port) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
}

HttpConn::~HttpConn() {
    beast::error_code ignored;
    socket_.close(ignored);
}

HttpReply HttpConn::request(const std::string& method, const std::string& target, const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers) {
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    bool has_type = false;
    for (auto& [k, v] : headers) {
        req.set(k, v);
        has_type = has_type || _lower(k) == "content-type";
    }
    if (method == "POST") {
        if (!has_type) {
            req.set(bhttp::field::content_type, "text/plain;charset=UTF-8");
        }
        req.body() = body;
        req.prepare_payload();
    }
    bhttp::write(socket_, req);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (method == "OPTIONS" || method == "HEAD") {
        parser.skip(method == "HEAD");
    }
    bhttp::read(socket_, buffer_, parser);
    auto& res = parser.get();
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    reply.body = res.body();
    reply.keep_alive = res.keep_alive();
    for (auto& f : res) {
        reply.headers[_lower(std::string(f.name_string()))] = std::string(f.value());
    }
    return reply;
}

void HttpConn::shutdown() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
}

bool HttpConn::closed_by_peer() {
    char c;
    beast::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

WsConn::WsConn(std::uint16_t port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers) : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& req) {
        for (auto& [k, v] : headers) {
            req.set(k, v);
        }
    }));
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
}

WsConn::~WsConn() {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
}

void WsConn::send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
}

void WsConn::send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
}

std::optional<WsMessage> WsConn::read() {
    buffer_.clear();
    beast::error_code ec;
    ws_.read(buffer_, ec);
    if (ec) {
        return std::nullopt;
    }
    return WsMessage{ws_.got_binary(), beast::buffers_to_string(buffer_.data())};
}

int WsConn::close_code() const { return static_cast<int>(ws_.reason().code); }

std::string next_data(WsConn& ws) {
    auto m = ws.read();
    return m ? m->data : "<closed>";
}

std::string raw_exchange(std::uint16_t port, const std::string& request) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer(request));
    std::string out;
    beast::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    return out;
}

std::string sid_of_open(const std::string& open_packet) {
    if (open_packet.empty() || open_packet[0] != '0') {
        return "";
    }
    return nlohmann::json::parse(open_packet.substr(1)).at("sid").get<std::string>();
}

std::string polling_url(const std::string& sid) {
    std::string url = "/socket.io/?EIO=4&transport=polling&t=Ox1abcd";
    if (!sid.empty()) {
        url += "&sid=" + sid;
    }
    return url;
}

}  // namespace vellorin::socketio::testing
