// The server over a real loopback socket: what only shows up on the wire.
#include "platform/http/errors.h"
#include "platform/http/multipart.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <poll.h>

namespace vellorin::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs the server's loop on a thread of its own; the test talks to it with blocking sockets.
class ServerFixture : public ::testing::Test {
protected:
    void start() {
        server_ = std::make_unique<HttpServer>(ioc_, router_, ServerOptions{.max_body_bytes = 4096});
        port_ = server_->listen();
        server_->start();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    void TearDown() override {
        asio::post(ioc_, [this] {
            server_->stop();
            ioc_.stop();
        });
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Sends raw bytes and reads until the server closes the connection.
    std::string exchange(const std::string& bytes) {
        asio::io_context client;
        tcp::socket s(client);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        asio::write(s, asio::buffer(bytes));
        std::string out;
        boost::system::error_code ec;
        asio::read(s, asio::dynamic_buffer(out), ec);
        return out;
    }

    asio::io_context ioc_;
    Router router_;
    std::unique_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST_F(ServerFixture, AfterWorkRunsOnceTheResponseIsOut) {
    // The work looks at the client's socket, which the client leaves unread until the work is done:
    // the whole response must already be waiting there. It blocks the loop while it looks, so work
    // started before the write would keep the write from ever starting and see nothing.
    asio::io_context client;
    tcp::socket s(client);
    std::size_t waiting_when_work_ran = 0;
    std::promise<void> after_done;
    std::vector<std::string> events;
    router_.post("/job", [&](Request&) -> asio::awaitable<Response> {
        events.push_back("handler");
        Response r = Response::json({{"status", "accepted"}});
        r.after.push_back([&]() -> asio::awaitable<void> {
            pollfd readable{.fd = s.native_handle(), .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, 2000) == 1) {
                waiting_when_work_ran = s.available();
            }
            events.push_back("after");
            after_done.set_value();
            co_return;
        });
        co_return r;
    });
    start();
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(s,
                asio::buffer(std::string_view("POST /job HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")));
    ASSERT_EQ(after_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    EXPECT_NE(out.find("200 OK"), std::string::npos);
    EXPECT_NE(out.find(R"({"status":"accepted"})"), std::string::npos);
    EXPECT_EQ(waiting_when_work_ran, out.size());
    EXPECT_EQ(events, (std::vector<std::string>{"handler", "after"}));
}

TEST_F(ServerFixture, MultipartBodiesReachTheHandlerParsed) {
    router_.post(
        "/upload",
        [](Request& req) -> asio::awaitable<Response> {
            const MultipartPart* file = req.form->file("file");
            const MultipartPart* note = req.form->field("note");
            if (!file || !note) {
                throw BadRequest("missing parts");
            }
            co_return Response::json(
                {{"filename", *file->filename}, {"type", file->content_type}, {"size", file->size}, {"note", note->data}});
        },
        RouteOptions{.multipart = true});
    start();
    std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n"
        "\x89PNG\r\n--not-a-boundary\r\n"
        "--XyZ--\r\n";
    std::string out = exchange(
        "POST /upload HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
        "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_NE(out.find(R"({"filename":"a.png","type":"image/png","size":22,"note":"hello"})"), std::string::npos) << out;

    std::string plain = exchange(
        "POST /upload HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_NE(plain.find("400 Bad Request"), std::string::npos) << plain;
}

TEST_F(ServerFixture, BodyLimitAndBrokenRequests) {
    router_.post("/echo", [](Request& req) -> asio::awaitable<Response> { co_return Response::text(req.body, "text/plain"); });
    start();
    struct Case {
        std::string request;
        const char* status_line;
    };
    const Case cases[] = {
        {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'), "HTTP/1.1 413"},
        {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(4097, 'x') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413"},  // the limit holds for chunked bodies, which declare no length
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(70000, 'a') + ": b\r\n\r\n", "HTTP/1.1 431"},
        {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        std::string out = exchange(c.request);
        EXPECT_EQ(out.substr(0, std::string(c.status_line).size()), c.status_line) << out.substr(0, 200);
    }
}

}  // namespace
}  // namespace vellorin::http
