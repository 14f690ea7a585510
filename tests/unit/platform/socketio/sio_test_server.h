#pragma once
// A real loopback listener that hands /socket.io/ requests to a SocketioServer the way the HTTP
// session does, with its loop on a background thread, plus small blocking Beast clients (HTTP
// keep-alive and WebSocket) for the test thread. Everything touching the server goes through
// on_loop(), because the server is single-threaded by design.

#include "platform/socketio/socketio_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vellorin::socketio::testing {

// Test origins: anything on localhost is allowed, everything else refused.
bool test_origin_allowed(std::string_view origin);

SocketioOptions fast_options();  // short heartbeat and deadlines so timeouts show within a test

class SioTestServer {
public:
    explicit SioTestServer(SocketioOptions options = fast_options());
    ~SioTestServer();

    std::uint16_t port() const { return port_; }
    SocketioServer& sio() { return *sio_; }
    boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

    template <class Fn>
    auto on_loop(Fn fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        boost::asio::post(ioc_, [&task] { task(); });
        return result.get();
    }

    // Waits (bounded) until `n` polling GETs are parked, so a test can act on a held GET for certain.
    bool wait_held_polls(std::size_t n);

private:
    boost::asio::io_context ioc_;
    std::unique_ptr<SocketioServer> sio_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

struct HttpReply {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    bool keep_alive = true;
    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One keep-alive HTTP/1.1 connection; each call blocks until the whole answer is in.
class HttpConn {
public:
    explicit HttpConn(std::uint16_t port);
    ~HttpConn();
    HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {});
    // True when the server closed the connection (reads EOF).
    bool closed_by_peer();
    // Closes both directions, as a browser does when its tab goes away.
    void shutdown();

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::uint16_t port_;
};

struct WsMessage {
    bool binary = false;
    std::string data;
};

class WsConn {
public:
    // Connects and upgrades; throws boost::system::system_error when the upgrade is refused.
    WsConn(std::uint16_t port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {});
    ~WsConn();
    void send(const std::string& text);
    void send_binary(const std::string& bytes);
    // The next message, or nullopt once the server closed the WebSocket (close_code() then says how).
    std::optional<WsMessage> read();
    int close_code() const;

private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
};

// The next message's data, or "<closed>" when the server closed instead.
std::string next_data(WsConn& ws);

// Sends a raw request and returns everything the server wrote until it closed the connection.
std::string raw_exchange(std::uint16_t port, const std::string& request);

// The sid out of an open packet `0{"sid":"...",...}`.
std::string sid_of_open(const std::string& open_packet);

std::string polling_url(const std::string& sid = "");

}  // namespace vellorin::socketio::testing
