#include "platform/http_client/client.h"

#include "fakes/fake_http_server.h"
#include "support/loop_runner.h"
#include "platform/http_client/tls_context.h"
#include "platform/loop/loop.h"
#include <boost/asio/co_spawn.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace vellorin::http_client {
namespace {

using fakes::FakeHttpServer;
using fakes::FakePiece;
using fakes::FakeReply;
using fakes::FakeRequest;
using fakes::Millis;
namespace asio = boost::asio;

// The loop must outlive every client bound to it, so each test declares it first.
using Loop = testing::LoopRunner;
Loop* current_loop = nullptr;

Response _send(Client& c, Request r) { return current_loop->run(c.send(std::move(r))); }

Request _get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

TEST(HttpClientTransfer, SendsMethodHeadersAndBodyAndReadsTheReply) {
    Loop loop;
    current_loop = &loop;
    FakeHttpServer fake([](const FakeRequest& r) {
        auto reply = FakeReply::json(201, {{"seen", r.method + " " + r.target}});
        reply.headers.emplace_back("X-Trace", "abc");
        return reply;
    });
    Client client;
    Request req;
    req.method = "POST";
    req.url = fake.base_url() + "/v1/items?x=1";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
    req.body = R"({"a":1})";
    auto resp = _send(client, req);
    EXPECT_EQ(resp.status, 201);
    EXPECT_EQ(resp.body, R"({"seen":"POST /v1/items?x=1"})");
    EXPECT_EQ(resp.header("x-trace"), "abc");
    ASSERT_EQ(fake.request_count(), 1u);
    const auto seen = fake.requests()[0];
    EXPECT_EQ(seen.body, R"({"a":1})");
    EXPECT_EQ(seen.header("authorization"), "Bearer k");
    EXPECT_FALSE(seen.header("expect").has_value());
}

TEST(HttpClientTransfer, ClassifiesFailuresByKind) {
    Loop loop;
    current_loop = &loop;
    FakeHttpServer dropping([](const FakeRequest&) {
        FakeReply r = FakeReply::text(200, "partial");
        r.drop = true;
        return r;
    });
    FakeHttpServer hanging([](const FakeRequest&) {
        FakeReply r;
        r.hang = true;
        return r;
    });
    FakeHttpServer slow_body([](const FakeRequest&) {
        FakeReply r;
        r.chunked = true;
        for (int i = 0; i < 20; ++i) {
            r.pieces.push_back({"x", Millis(50)});
        }
        return r;
    });
    struct Case {
        const char* name;
        std::string url;
        Timeouts timeouts;
        ErrorKind want;
    };
    const Case cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/", {}, ErrorKind::connect},
        {"dropped mid-body", dropping.base_url() + "/", {}, ErrorKind::network},
        {"silent peer, read deadline", hanging.base_url() + "/", {.read = Millis(150)}, ErrorKind::timeout},
        {"silent peer, total deadline", hanging.base_url() + "/", {.total = Millis(150)}, ErrorKind::timeout},
        // Steady trickle: never idle for 300 ms, but over the total deadline.
        {"trickle past total", slow_body.base_url() + "/", {.read = Millis(300), .total = Millis(400)}, ErrorKind::timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(ClientSettings{.timeouts = c.timeouts});
        try {
            _send(client, _get(c.url));
            ADD_FAILURE() << "no error";
        } catch (const TransferError& e) {
            EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(c.want)) << e.what();
            if (c.want == ErrorKind::timeout) {
                EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
            }
        }
    }
}

TEST(HttpClientTransfer, ReadDeadlineIsAGapNotATotal) {
    Loop loop;
    current_loop = &loop;
    FakeHttpServer fake([](const FakeRequest&) {
        FakeReply r;
        r.chunked = true;
        for (int i = 0; i < 8; ++i) {
            r.pieces.push_back({"ab", Millis(60)});
        }
        return r;
    });
    Client client(ClientSettings{.timeouts = {.read = Millis(250)}});
    EXPECT_EQ(_send(client, _get(fake.base_url())).body, "abababababababab");
}

TEST(HttpClientTransfer, RedirectsFollowedOnlyWhenAsked) {
    Loop loop;
    current_loop = &loop;
    FakeHttpServer fake([](const FakeRequest& r) {
        if (r.path == "/start") {
            FakeReply redirect = FakeReply::text(302, "moved");
            redirect.headers.emplace_back("Location", "/final");
            return redirect;
        }
        return FakeReply::text(200, "final");
    });
    Client following;
    auto a = _send(following, _get(fake.base_url() + "/start"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "final");
    EXPECT_EQ(a.url, fake.base_url() + "/final");

    Client not_following(ClientSettings{.follow_redirects = false});
    auto b = _send(not_following, _get(fake.base_url() + "/start"));
    EXPECT_EQ(b.status, 302);
    EXPECT_EQ(b.header("location"), "/final");
}

TEST(HttpClientTransfer, StreamDeliversPiecesAsTheyArrive) {
    Loop loop;
    current_loop = &loop;
    FakeHttpServer fake([](const FakeRequest&) { return FakeReply::sse({{{"n", 1}}, {{"n", 2}}, {{"n", 3}}}, Millis(40)); });
    Client client;
    auto pieces = loop.run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto stream = co_await client.open(_get(fake.base_url() + "/stream"));
        EXPECT_EQ(stream.status(), 200);
        EXPECT_EQ(stream.header("content-type"), "text/event-stream");
        std::vector<std::string> out;
        while (auto p = co_await stream.next()) {
            out.push_back(*p);
        }
        co_return out;
    }());
    const std::vector<std::string> want = {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n", "data: {\"n\":3}\n\n", "data: [DONE]\n\n"};
    EXPECT_EQ(pieces, want);
}

TEST(HttpClientTransfer, WholeAnswersAreCutAtTheBodyLimit) {
    Loop loop;
    current_loop = &loop;
    constexpr std::size_t LIMIT = 256 * 1024;
    FakeHttpServer fake([](const FakeRequest& r) {
        FakeReply reply;
        reply.chunked = r.path == "/chunked";
        const std::size_t size = r.path == "/at-limit" ? LIMIT : 4 * LIMIT;
        for (std::size_t off = 0; off < size; off += 16384) {
            reply.pieces.push_back({std::string(16384, 'x'), Millis(0)});
        }
        return reply;
    });
    Client client(ClientSettings{.max_body_bytes = LIMIT});
    EXPECT_EQ(_send(client, _get(fake.base_url() + "/at-limit")).body.size(), LIMIT);
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        try {
            _send(client, _get(fake.base_url() + path));
            ADD_FAILURE() << "no error";
        } catch (const TransferError& e) {
            EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(ErrorKind::other));
            EXPECT_EQ(std::string(e.what()), "answer larger than 262144 bytes");
        }
    }
}

TEST(HttpClientTransfer, SlowReaderGetsEveryByteOfALargeBody) {
    Loop loop;
    current_loop = &loop;
    // Far beyond the pause threshold, so libcurl is paused and resumed several times.
    std::string body;
    for (int i = 0; body.size() < 5'000'000; ++i) {
        body += std::to_string(i) + ",";
    }
    FakeHttpServer fake([&body](const FakeRequest&) {
        FakeReply r;
        r.chunked = true;
        for (std::size_t off = 0; off < body.size(); off += 65536) {
            r.pieces.push_back({body.substr(off, 65536), Millis(0)});
        }
        return r;
    });
    Client client;
    auto got = loop.run([&]() -> asio::awaitable<std::string> {
        auto stream = co_await client.open(_get(fake.base_url()));
        std::string all;
        while (auto p = co_await stream.next()) {
            all += *p;
            co_await loop::sleep_for(Millis(2));
        }
        co_return all;
    }());
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
}

TEST(HttpClientTransfer, ConnectionLimitQueuesTransfers) {
    Loop loop;
    current_loop = &loop;
    for (long limit : {1L, 3L}) {
        SCOPED_TRACE(limit);
        FakeHttpServer counted([](const FakeRequest&) {
            FakeReply r = FakeReply::text(200, "ok");
            r.delay = Millis(60);
            return r;
        });
        Client client(ClientSettings{.max_connections = limit});
        loop.run([&]() -> asio::awaitable<void> {
            asio::any_io_executor ex = co_await asio::this_coro::executor;
            int finished = 0;
            for (int i = 0; i < 4; ++i) {
                asio::co_spawn(ex, client.send(_get(counted.base_url())), [&](std::exception_ptr, Response) { ++finished; });
            }
            while (finished < 4) {
                co_await loop::sleep_for(Millis(5));
            }
        }());
        EXPECT_EQ(counted.request_count(), 4u);
        EXPECT_EQ(counted.max_concurrent(), limit);
    }
}

// Cancelling the coroutine that reads a stream must free the upstream connection at once, not
// when the peer stops talking.
TEST(HttpClientTransfer, CancelClosesTheConnectionAtOnce) {
    Loop loop;
    current_loop = &loop;
    FakeHttpServer fake([](const FakeRequest& r) {
        if (r.path == "/hang") {
            FakeReply h;
            h.hang = true;
            return h;
        }
        FakeReply s;
        s.chunked = true;
        for (int i = 0; i < 200; ++i) {
            s.pieces.push_back({"data: tick\n\n", Millis(i == 0 ? 0 : 100)});
        }
        return s;
    });
    for (const char* path : {"/stream", "/hang"}) {
        SCOPED_TRACE(path);
        asio::io_context ioc;
        Client client;
        bool got_first = std::string(path) == "/hang";
        const auto before = fake.request_count();
        std::exception_ptr ended;
        auto work = [](Client& c, std::string url, bool& first) -> asio::awaitable<void> {
            if (url.ends_with("/hang")) {
                co_await c.send(_get(url));
                co_return;
            }
            auto stream = co_await c.open(_get(url));
            while (co_await stream.next()) {
                first = true;
            }
        };
        auto task = loop::spawn_task(ioc.get_executor(), work(client, fake.base_url() + path, got_first), "stream",
                                     [&](std::exception_ptr e) { ended = e; });
        // Wait until the exchange is underway, then cancel.
        while (!(got_first && fake.request_count() > before)) {
            ioc.run_one();
        }
        ioc.run_for(std::chrono::milliseconds(20));
        const auto cancelled_at = std::chrono::steady_clock::now();
        task.cancel();
        ioc.run_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(task.done());
        EXPECT_TRUE(loop::is_cancellation(ended));
        auto gone = fake.wait_peer_gone(Millis(1000));
        ASSERT_TRUE(gone.has_value());
        EXPECT_LT(std::chrono::duration_cast<Millis>(*gone - cancelled_at).count(), 50);
    }
}

TEST(HttpClientTransfer, SyncClientBlocksForTheAnswer) {
    Loop loop;
    current_loop = &loop;
    FakeHttpServer fake([](const FakeRequest&) { return FakeReply::text(200, "sync"); });
    SyncClient client;
    auto resp = client.send(_get(fake.base_url()));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "sync");
}

TEST(TlsContext, RejectsMissingOrEmptyBundles) {
    EXPECT_THROW(load_tls_context("/nonexistent/cacert.pem"), std::runtime_error);
    EXPECT_THROW(load_tls_context("/dev/null"), std::runtime_error);
    auto ctx = load_tls_context("/etc/ssl/certs/ca-certificates.crt");
    EXPECT_GT(ctx->certificate_count, 10);
}

}  // namespace
}  // namespace vellorin::http_client
