#pragma once
// A scripted HTTP/1.1 server on loopback for tests: each connection carries one request, answered
// by the handler's script (status, headers, body pieces with pauses, a dropped connection, or no
// answer at all). It runs on its own thread so blocking clients can be tested too, and records
// every request and when each peer went away.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vellorin::fakes {

using Millis = std::chrono::milliseconds;

struct FakeRequest {
    std::string method;
    std::string target;  // as sent: path and query, or the absolute URL when it came through a proxy
    std::string path;    // target without query and without scheme://host
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    nlohmann::ordered_json json() const;  // the body parsed; throws when it is not JSON
};

struct FakePiece {
    std::string data;
    Millis delay{0};  // pause before this piece is written
};

struct FakeReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<FakePiece> pieces;
    bool chunked = false;  // chunked transfer coding; otherwise Content-Length
    bool drop = false;     // close the connection after the pieces, before the body is complete
    bool hang = false;     // read the request and never answer
    Millis delay{0};       // pause before the status line

    static FakeReply json(int status, const nlohmann::ordered_json& body);
    static FakeReply text(int status, std::string body, std::string content_type = "text/plain");
    // Server-sent events, one piece per event, `gap` between them, ending with `data: [DONE]`.
    static FakeReply sse(const std::vector<nlohmann::ordered_json>& events, Millis gap = Millis(0));
};

struct FakeTls {
    std::string cert_file;  // PEM chain of the server
    std::string key_file;
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;

    explicit FakeHttpServer(Handler handler, std::string address = "127.0.0.1", std::optional<FakeTls> tls = {});
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    std::string base_url() const;  // http(s)://address:port

    std::vector<FakeRequest> requests() const;
    std::size_t request_count() const;
    // When the peer of the latest connection closed its side; waits up to `timeout` for it.
    std::optional<std::chrono::steady_clock::time_point> wait_peer_gone(Millis timeout) const;

    // The most connections that were being served at the same moment.
    int max_concurrent() const;

    // Replaces the handler; safe while the server runs.
    void set_handler(Handler handler);

private:
    struct Impl;
    friend struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string address_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

// A port on 127.0.0.1 where nothing listens (bound, then released), for refused connections.
std::uint16_t closed_port();

}  // namespace vellorin::fakes
