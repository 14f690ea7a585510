#pragma once
// The HTTP/1.1 server: one listener on loopback, keep-alive sessions, routing through Router, and
// raw hand-off of path prefixes (the realtime channel) to a RawHandler.

#include "platform/http/origin_policy.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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
    // Bodies held in memory (JSON and the like) are capped low; multipart uploads stream to disk
    // and may be larger. A route may set its own cap; a larger declared or sent body answers 413.
    std::size_t max_body_bytes = 64 * 1024 * 1024;
    std::size_t max_upload_bytes = 1024ull * 1024 * 1024;
    std::chrono::seconds idle_timeout{120};  // keep-alive connection with no request
    std::chrono::seconds read_timeout{300};  // a request head; a body, from one received piece to the next
    // A response write that makes no progress for this long drops the connection.
    std::chrono::milliseconds write_timeout{30000};
    // Where uploaded file parts are spooled while the request runs (created owner-only when
    // missing; spool files a crash left behind are removed by listen()). Empty: the system's
    // temporary directory, which is left alone.
    std::filesystem::path upload_dir;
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
    // Stops accepting; connections already open are served on.
    void stop();
    // Ordered stop, on the loop: stop accepting, close idle keep-alive connections, let requests
    // in flight finish their handlers and writes within `bound` (their connections close after
    // the answer), then close what is left, which cancels the handlers still running. Returns
    // once every HTTP session has ended. Connections handed to a RawHandler are the raw side's
    // to close and are not waited for.
    boost::asio::awaitable<void> drain(std::chrono::steady_clock::duration bound);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vellorin::http
