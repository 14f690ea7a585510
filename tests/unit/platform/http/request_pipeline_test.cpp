// The request pipeline over a real loopback socket: what is decided from the head alone, how
// bodies and uploads stream, write deadlines, cancellation when the client leaves, and drain.
#include "platform/http/errors.h"
#include "platform/http/multipart.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http_client/client.h"
#include "platform/loop/loop.h"

#include "fakes/fake_http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace vellorin::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Runs the server's loop on a thread of its own; the test talks to it with blocking sockets.
class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vellorin-pipeline-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        options_.max_body_bytes = 4096;
        options_.max_upload_bytes = 1 << 20;
        options_.upload_dir = dir_ / "uploads";
    }
    void start() {
        server_ = std::make_unique<HttpServer>(ioc_, router_, options_);
        port_ = server_->listen();
        server_->start();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    void TearDown() override {
        if (thread_.joinable()) {
            asio::post(ioc_, [this] {
                server_->stop();
                ioc_.stop();
            });
            thread_.join();
        }
        fs::remove_all(dir_);
    }
    tcp::socket connect() {
        tcp::socket s(client_);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        // A server that waits for a body it should have refused makes the read fail, not hang.
        timeval limit{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return s;
    }
    // Reads until the server closes (or resets) the connection.
    static std::string read_all(tcp::socket& s) {
        std::string out;
        boost::system::error_code ec;
        asio::read(s, asio::dynamic_buffer(out), ec);
        return out;
    }
    std::string exchange(const std::string& bytes) {
        tcp::socket s = connect();
        asio::write(s, asio::buffer(bytes));
        return read_all(s);
    }
    // Runs `fn` on the server's loop and waits for it.
    template <class Fn>
    void on_loop(Fn fn) {
        std::promise<void> done;
        asio::post(ioc_, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    fs::path dir_;
    ServerOptions options_;
    asio::io_context ioc_;
    asio::io_context client_;
    Router router_;
    std::unique_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

Handler _ok() {
    return [](Request& req) -> asio::awaitable<Response> { co_return Response::text(req.body, "text/plain"); };
}

std::string _status_line(const std::string& out) { return out.substr(0, out.find("\r\n")); }

// Every refusal below is answered while the client has sent the head only: a body that is never
// sent cannot have been read. The handler must not run for any of them.
TEST_F(Pipeline, RefusesFromTheHeadBeforeAnyBody) {
    std::atomic<int> calls = 0;
    router_.post("/api/echo", [&calls](Request& req) -> asio::awaitable<Response> {
        ++calls;
        co_return Response::text(req.body, "text/plain");
    });
    router_.post("/api/upload", _ok(), RouteOptions{.multipart = true});
    router_.get("/api/picture", _ok());
    start();
    struct Case {
        const char* what;
        std::string head;
        const char* status;
    };
    const std::string huge = "Content-Length: 200000000\r\n";  // more than any route takes
    const std::string big = "Content-Length: 900000\r\n";      // more than a JSON body, less than an upload
    const Case cases[] = {
        {"foreign origin", "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n" + huge, "403"},
        {"unknown route", "POST /api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big, "404"},
        {"wrong method", "PUT /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big, "405"},
        {"unknown route, length no route takes", "POST /api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n" + huge, "413"},
        {"over the JSON cap", "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4097\r\n", "413"},
        {"over the upload cap", "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n" + huge,
         "413"},
        {"upload without a boundary", "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n",
         "400"},
        {"foreign host", "POST /api/echo HTTP/1.1\r\nHost: evil.example\r\n" + huge, "400"},
        {"cross-site fetch",
         "GET /api/picture HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\nOrigin: https://evil.example\r\n", "403"},
        {"cross-site without origin", "GET /api/picture HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n", "403"},
        {"percent-encoded api path", "GET /%61pi/picture HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n", "403"},
        {"cross-site from an allowed origin",
         "GET /api/picture HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://localhost:5173\r\n", "200"},
        {"same-site", "GET /api/picture HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = exchange(c.head + "Connection: close\r\n\r\n");
        EXPECT_EQ(_status_line(out).substr(9, 3), c.status) << out.substr(0, 300);
    }
    EXPECT_EQ(calls.load(), 0);
    std::string allow = exchange("PUT /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_NE(allow.find("Allow: POST\r\n"), std::string::npos) << allow;
}

// Refusals of body-less requests keep the connection; the next request on it is served.
TEST_F(Pipeline, RefusalWithoutABodyKeepsTheConnection) {
    router_.post("/api/echo", _ok());
    router_.get("/api/picture", _ok());
    start();
    std::string out = exchange(
        "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\nContent-Length: 0\r\n\r\n"
        "HEAD /api/picture HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n\r\n"
        "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    EXPECT_EQ(_status_line(out), "HTTP/1.1 403 Forbidden");
    // The refused HEAD has a head only, so the third answer starts right after it.
    auto head = out.find("\r\n\r\n{\"detail\":\"Origin not allowed\"}HTTP/1.1 403 Forbidden\r\n");
    EXPECT_NE(head, std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nhi")) << out;
}

// Framing the server cannot read exactly as the client meant it is refused, never guessed at.
TEST_F(Pipeline, WireFaultsAreRefused) {
    router_.post("/api/echo", _ok());
    start();
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    const std::string chunked_body = "2\r\nhi\r\n0\r\n\r\n";
    const Case cases[] = {
        {"chunked alone", "Transfer-Encoding: chunked\r\n\r\n" + chunked_body, "200"},
        {"chunked, case and blanks", "Transfer-Encoding:  Chunked \r\n\r\n" + chunked_body, "200"},
        {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n\r\n" + chunked_body, "400"},
        {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body, "501"},
        {"split over two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, "501"},
        {"identity only", "Transfer-Encoding: identity\r\n\r\nhi", "400"},
        {"two Host fields", "Host: localhost\r\nContent-Length: 2\r\n\r\nhi", "400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = exchange("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.request);
        EXPECT_EQ(_status_line(out).substr(9, 3), c.status) << out.substr(0, 300);
        if (std::string(c.status) == "200") {
            EXPECT_TRUE(out.ends_with("\r\n\r\nhi")) << out;
        }
    }
}

// RFC 9110 §13.1.5: a Range is honoured only while the client's validator still names this file.
TEST_F(Pipeline, IfRangeSendsTheWholeFileForAStaleValidator) {
    const fs::path file = dir_ / "clip.bin";
    std::ofstream(file, std::ios::binary) << std::string(1000, 'v');
    router_.get("/clip",
                [file](Request&) -> asio::awaitable<Response> { co_return Response::from_file(file, "application/octet-stream"); });
    start();
    std::string first = exchange("GET /clip HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    auto field = [&](const char* name) {
        auto at = first.find(std::string("\r\n") + name + ": ");
        EXPECT_NE(at, std::string::npos) << name;
        at += std::strlen(name) + 4;
        return first.substr(at, first.find("\r\n", at) - at);
    };
    const std::string etag = field("ETag");
    const std::string last_modified = field("Last-Modified");
    struct Case {
        const char* what;
        std::string if_range;
        const char* status;
    };
    const Case cases[] = {
        {"fresh tag", etag, "206"},
        {"fresh date", last_modified, "206"},
        {"stale tag", "\"1-2\"", "200"},
        {"weak form of the tag", "W/" + etag, "200"},
        {"stale date", "Thu, 01 Jan 1970 00:00:00 GMT", "200"},
        {"garbage", "yesterday", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = exchange("GET /clip HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\nIf-Range: " + c.if_range +
                                   "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(_status_line(out).substr(9, 3), c.status) << out.substr(0, 300);
        EXPECT_TRUE(out.ends_with(std::string(c.status) == "206" ? "\r\n\r\nvvvvvvvvvv" : std::string(1000, 'v')));
    }
}

// An upload fed through the socket in small writes reaches the handler with its file on disk, not
// in memory; the spool file is gone once the request is over, and on failure.
TEST_F(Pipeline, UploadsStreamToSpoolFilesRemovedAfterTheRequest) {
    std::promise<fs::path> seen_path;
    std::string seen_content;
    router_.post(
        "/api/upload",
        [&](Request& req) -> asio::awaitable<Response> {
            const MultipartPart* file = req.form->file("file");
            const MultipartPart* note = req.form->field("note");
            if (!file || !note || !file->file) {
                throw BadRequest("missing parts");
            }
            std::ifstream in(file->file->path(), std::ios::binary);
            seen_content.assign(std::istreambuf_iterator<char>(in), {});
            seen_path.set_value(file->file->path());
            co_return Response::json({{"size", file->size}, {"in_memory", file->data.size()}, {"note", note->data}});
        },
        RouteOptions{.multipart = true, .multipart_limits = MultipartLimits{.max_file_bytes = 200 * 1000}});
    start();
    std::string content;
    for (int i = 0; i < 150 * 1000; ++i) {
        content.push_back(static_cast<char>(i % 251));
    }
    auto body_of = [](const std::string& data) {
        return "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
               "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
               data + "\r\n--XyZ--\r\n";
    };
    auto head_of = [](std::size_t length) {
        return "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    };
    std::string body = body_of(content);
    {
        tcp::socket s = connect();
        asio::write(s, asio::buffer(head_of(body.size())));
        for (std::size_t i = 0; i < body.size(); i += 7919) {
            asio::write(s, asio::buffer(std::string_view(body).substr(i, 7919)));
        }
        std::string out = read_all(s);
        EXPECT_NE(out.find(R"({"size":150000,"in_memory":0,"note":"hello"})"), std::string::npos) << out.substr(0, 300);
    }
    EXPECT_EQ(seen_content, content);
    const fs::path spooled = seen_path.get_future().get();
    EXPECT_EQ(spooled.parent_path(), dir_ / "uploads");
    on_loop([] {});  // the session has ended once the loop has run past it
    for (int i = 0; i < 100 && fs::exists(spooled); ++i) {
        std::this_thread::sleep_for(Millis(5));
    }
    EXPECT_FALSE(fs::exists(spooled));

    // Too large a file part: 413 while the body arrives, and nothing left in the spool folder.
    std::string too_big = body_of(std::string(250 * 1000, 'x'));
    std::string out = exchange(head_of(too_big.size()) + too_big);
    EXPECT_EQ(_status_line(out), "HTTP/1.1 413 Payload Too Large") << out.substr(0, 300);
    for (int i = 0; i < 100 && !fs::is_empty(dir_ / "uploads"); ++i) {
        std::this_thread::sleep_for(Millis(5));
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "uploads"));
}

// The write deadline is for progress: a reader that keeps reading slowly gets the whole answer,
// one that stopped reading is dropped.
TEST_F(Pipeline, WriteDeadlineDropsAStalledReaderButNotASlowOne) {
    options_.write_timeout = Millis(300);
    std::promise<void> written_or_failed;
    bool once = false;
    router_.get("/big/{size}", [&](Request& req) -> asio::awaitable<Response> {
        Response r = Response::text(std::string(std::stoul(req.path_param("size")), 'z'), "application/octet-stream");
        r.after.push_back([&]() -> asio::awaitable<void> {
            if (!once) {
                once = true;
                written_or_failed.set_value();
            }
            co_return;
        });
        co_return r;
    });
    start();

    const std::size_t stalled_size = 64 << 20;  // far beyond what socket buffers hold
    tcp::socket stalled = connect();
    asio::write(stalled, asio::buffer("GET /big/" + std::to_string(stalled_size) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(written_or_failed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the stalled connection was never dropped";
    std::string got = read_all(stalled);
    EXPECT_LT(got.size(), stalled_size);

    const std::size_t slow_size = 3 << 20;
    tcp::socket slow = connect();
    asio::write(slow, asio::buffer("GET /big/" + std::to_string(slow_size) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    std::string body;
    std::vector<char> piece(256 * 1024);
    for (;;) {
        std::this_thread::sleep_for(Millis(60));  // well inside the deadline between reads
        boost::system::error_code ec;
        std::size_t n = slow.read_some(asio::buffer(piece), ec);
        body.append(piece.data(), n);
        if (ec) {
            break;
        }
    }
    EXPECT_EQ(body.size() - body.find("\r\n\r\n") - 4, slow_size);
}

// A handler awaiting an outbound call is cancelled when its client goes away, which closes the
// upstream connection at once; bytes the client pipelines meanwhile are served after it.
TEST_F(Pipeline, ClientDisconnectCancelsTheHandlerAndClosesItsUpstream) {
    fakes::FakeHttpServer fake([](const fakes::FakeRequest&) {
        fakes::FakeReply r;
        r.hang = true;
        return r;
    });
    std::atomic<bool> cancelled = false;
    router_.post("/api/probe", [&](Request&) -> asio::awaitable<Response> {
        http_client::Client client;
        http_client::Request out;
        out.url = fake.base_url() + "/models";
        try {
            co_await client.send(out);
        } catch (...) {
            cancelled = loop::is_cancellation(std::current_exception());
            throw;
        }
        co_return Response::text("answered", "text/plain");
    });
    router_.post("/api/slow", [](Request& req) -> asio::awaitable<Response> {
        co_await loop::sleep_for(Millis(100));
        co_return Response::text("slow:" + req.body, "text/plain");
    });
    start();

    {
        tcp::socket s = connect();
        asio::write(s, asio::buffer(std::string("POST /api/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")));
        for (int i = 0; i < 400 && fake.request_count() == 0; ++i) {
            std::this_thread::sleep_for(Millis(5));
        }
        ASSERT_EQ(fake.request_count(), 1u);
        const auto closed_at = Clock::now();
        s.close();
        auto gone = fake.wait_peer_gone(Millis(2000));
        ASSERT_TRUE(gone.has_value());
        EXPECT_LT(std::chrono::duration_cast<Millis>(*gone - closed_at).count(), 100);
    }
    for (int i = 0; i < 100 && !cancelled; ++i) {
        std::this_thread::sleep_for(Millis(5));
    }
    EXPECT_TRUE(cancelled);

    // A second request sent while the first is being handled is not a disconnect.
    std::string out = exchange(
        "POST /api/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\na"
        "POST /api/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nConnection: close\r\n\r\nb");
    auto first = out.find("slow:a");
    auto second = out.find("slow:b");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
}

asio::awaitable<void> _drain(HttpServer& server, Clock::duration bound, std::promise<void>& done) {
    co_await server.drain(bound);
    done.set_value();
}

// Drain closes idle connections at once and lets a request in flight answer, then close.
TEST_F(Pipeline, DrainLetsRequestsInFlightAnswer) {
    router_.post("/api/slow", [](Request&) -> asio::awaitable<Response> {
        co_await loop::sleep_for(Millis(200));
        co_return Response::text("done", "text/plain");
    });
    router_.get("/api/ping", _ok());
    start();

    tcp::socket idle = connect();
    asio::write(idle, asio::buffer(std::string("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::string pong(256, '\0');
    std::size_t got = idle.read_some(asio::buffer(pong));
    ASSERT_NE(pong.substr(0, got).find("200 OK"), std::string::npos);

    tcp::socket slow = connect();
    asio::write(slow, asio::buffer(std::string("POST /api/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")));
    std::this_thread::sleep_for(Millis(50));  // the request is in its handler

    std::promise<void> drained;
    on_loop([&] { asio::co_spawn(ioc_, _drain(*server_, std::chrono::seconds(5), drained), asio::detached); });
    EXPECT_EQ(read_all(idle), "");  // closed without an answer
    std::string answer = read_all(slow);
    EXPECT_EQ(_status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("done"));
    ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_THROW(connect(), boost::system::system_error);  // no longer accepting
}

// What is still running when the bound passes is cancelled, and drain returns.
TEST_F(Pipeline, DrainCancelsWhatOutlivesTheBound) {
    std::atomic<bool> stuck_cancelled = false;
    router_.post("/api/stuck", [&](Request&) -> asio::awaitable<Response> {
        try {
            co_await loop::sleep_for(std::chrono::hours(1));
        } catch (...) {
            stuck_cancelled = true;
            throw;
        }
        co_return Response::text("never", "text/plain");
    });
    start();
    tcp::socket stuck = connect();
    asio::write(stuck, asio::buffer(std::string("POST /api/stuck HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")));
    std::this_thread::sleep_for(Millis(50));
    std::promise<void> drained;
    on_loop([&] { asio::co_spawn(ioc_, _drain(*server_, Millis(100), drained), asio::detached); });
    ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(stuck_cancelled);
    EXPECT_EQ(read_all(stuck), "");
}

}  // namespace
}  // namespace vellorin::http
