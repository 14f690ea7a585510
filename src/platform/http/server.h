#pragma once
// The HTTP/1.1 server: one listener on loopback, keep-alive sessions, routing through Router, and
// raw hand-off of path prefixes (the realtime channel) to a RawHandler.

#include "platform/http/origin_policy.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace vellorin::http {

class Router;
class RawHandler;

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0 picks a free port
    std::size_t max_body_bytes = 256 * 1024 * 1024;  // larger bodies answer 413
    std::chrono::seconds idle_timeout{120};          // keep-alive connection with no request
    std::chrono::seconds read_timeout{300};          // one request's header and body
    OriginPolicy origins;
};

class HttpServer {
public:
    HttpServer(boost::asio::io_context& ioc, const Router& router, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Requests whose path starts with `prefix` go to `handler` instead of the router.
    void mount_raw(std::string prefix, std::shared_ptr<RawHandler> handler);
    // Binds and listens; returns the port. Throws std::system_error when the port is taken.
    std::uint16_t listen();
    // Starts accepting on the loop.
    void start();
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vellorin::http
