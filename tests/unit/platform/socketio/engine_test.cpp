// The Engine.IO side of the server over a real loopback listener: handshake, polling, upgrade,
// heartbeat, limits, the error table and CORS.
#include "unit/platform/socketio/sio_test_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/write.hpp>

#include <future>
#include <thread>

namespace vellorin::socketio::testing {
namespace {

using Json = nlohmann::ordered_json;

template <int PING_INTERVAL_MS>
class EngineFixture : public ::testing::Test {
protected:
    static SocketioOptions options() {
        auto o = fast_options();
        o.ping_interval = std::chrono::milliseconds(PING_INTERVAL_MS);
        return o;
    }
    SioTestServer server{options()};
    HttpConn conn{server.port()};

    std::string handshake() {
        auto r = conn.request("GET", polling_url());
        EXPECT_EQ(r.status, 200);
        return sid_of_open(r.body);
    }
    // Handshake plus CONNECT; returns the engine sid with the CONNECT reply already read.
    std::string connected_polling() {
        std::string sid = handshake();
        EXPECT_EQ(conn.request("POST", polling_url(sid), "40").body, "ok");
        auto r = conn.request("GET", polling_url(sid));
        EXPECT_EQ(r.body.rfind("40{\"sid\":\"", 0), 0u) << r.body;
        return sid;
    }
    void expect_error(const HttpReply& r, int status, int code, const char* message) {
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(Json::parse(r.body), (Json{{"code", code}, {"message", message}})) << r.body;
    }
};
// Most cases want to see the heartbeat; the upgrade cases want it out of the way.
using EngineTest = EngineFixture<300>;
using EngineQuietTest = EngineFixture<20000>;

TEST_F(EngineTest, PollingHandshakeSendsOnlyTheOpenPacket) {
    auto r = conn.request("GET", polling_url());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("access-control-allow-origin"), "");  // no Origin, no CORS
    ASSERT_EQ(r.body[0], '0');
    auto open = Json::parse(r.body.substr(1));
    std::string sid = open.at("sid");
    EXPECT_EQ(sid.size(), 20u);
    EXPECT_EQ(sid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_EQ(open.at("upgrades"), Json::array({"websocket"}));
    EXPECT_EQ(open.at("pingInterval"), 300);
    EXPECT_EQ(open.at("pingTimeout"), 200);
    EXPECT_EQ(open.at("maxPayload"), 1000);
    EXPECT_NE(sid_of_open(conn.request("GET", polling_url()).body), sid);
}

TEST_F(EngineTest, QueuedPacketsLeaveJoinedAndHeldGetIsReleasedByEmit) {
    std::string sid = handshake();
    ASSERT_EQ(conn.request("POST", polling_url(sid), "40").body, "ok");
    std::string sio_sid = Json::parse(conn.request("GET", polling_url(sid)).body.substr(2)).at("sid");
    server.on_loop([&] {
        for (int i = 0; i < 3; ++i) {
            server.sio().send(sio_sid, "m", i);
        }
    });
    EXPECT_EQ(conn.request("GET", polling_url(sid)).body,
              "42[\"m\",0]\x1e"
              "42[\"m\",1]\x1e"
              "42[\"m\",2]");

    auto held = std::async(std::launch::async, [&] { return conn.request("GET", polling_url(sid)); });
    ASSERT_TRUE(server.wait_held_polls(1));
    HttpConn other(server.port());
    // A POST on another connection must not queue behind the held GET.
    EXPECT_EQ(other.request("POST", polling_url(sid), "42[\"noop\"]").body, "ok");
    server.on_loop([&] { server.sio().send(sio_sid, "m", "late"); });
    EXPECT_EQ(held.get().body, "42[\"m\",\"late\"]");
}

TEST_F(EngineTest, HeartbeatPingsOnHeldGetAndClosesWithoutPong) {
    std::string sid = connected_polling();
    EXPECT_EQ(conn.request("GET", polling_url(sid)).body, "2");
    EXPECT_EQ(conn.request("POST", polling_url(sid), "3").body, "ok");
    EXPECT_EQ(conn.request("GET", polling_url(sid)).body, "2");  // the next interval started at the pong
    // No pong this time: the held GET is released with a close packet and the sid is forgotten.
    EXPECT_EQ(conn.request("GET", polling_url(sid)).body, "1");
    expect_error(conn.request("GET", polling_url(sid)), 400, 1, "Session ID unknown");
    EXPECT_EQ(server.on_loop([&] { return server.sio().session_count(); }), 0u);
}

TEST_F(EngineTest, PostBodyLimitIsInclusive) {
    std::string sid = connected_polling();
    std::string exact = "42[\"e\",\"" + std::string(990, 'x') + "\"]";  // 1000 bytes: the limit itself
    ASSERT_EQ(exact.size(), 1000u);
    EXPECT_EQ(conn.request("POST", polling_url(sid), exact).body, "ok");
    HttpConn other(server.port());
    auto r = other.request("POST", polling_url(sid), exact + "x");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(other.closed_by_peer());
    expect_error(conn.request("GET", polling_url(sid)), 400, 1, "Session ID unknown");
}

TEST_F(EngineTest, ChunkedPostOverTheLimitIsRefusedToo) {
    std::string sid = connected_polling();
    std::string chunk(600, 'x');
    std::string req = "POST " + polling_url(sid) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "258\r\n4" +
                      chunk.substr(1) + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n";
    auto out = raw_exchange(server.port(), req);
    EXPECT_EQ(out.rfind("HTTP/1.1 413", 0), 0u) << out;
}

TEST_F(EngineTest, PostWithExpectContinueGetsTheGoAhead) {
    std::string sid = connected_polling();
    std::string body = "42[\"e\"]";
    auto out = raw_exchange(server.port(), "POST " + polling_url(sid) +
                                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                               "Expect: 100-continue\r\nContent-Type: text/plain\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "ok");
}

struct ErrorRow {
    const char* what;
    const char* method;
    std::string target;
    int status;
    int code;  // -1: the body is empty rather than JSON
    const char* message;
};

TEST_F(EngineTest, ErrorTable) {
    std::string sid = handshake();
    const ErrorRow rows[] = {
        {"no transport", "GET", "/socket.io/?EIO=4", 400, 0, "Transport unknown"},
        {"unknown transport", "GET", "/socket.io/?EIO=4&transport=flash", 400, 0, "Transport unknown"},
        {"unknown sid", "GET", polling_url("AAAAAAAAAAAAAAAAAAAA"), 400, 1, "Session ID unknown"},
        {"handshake by POST", "POST", polling_url(), 400, 2, "Bad handshake method"},
        {"websocket without upgrade", "GET", "/socket.io/?EIO=4&transport=websocket", 400, 3, "Bad request"},
        {"sid with another EIO", "GET", "/socket.io/?EIO=3&transport=polling&sid=" + sid, 400, 3, "Bad request"},
        {"EIO 3", "GET", "/socket.io/?EIO=3&transport=polling", 400, 5, "Unsupported protocol version"},
        {"EIO missing", "GET", "/socket.io/?transport=polling", 400, 5, "Unsupported protocol version"},
        {"sid request neither GET nor POST", "PUT", polling_url(sid), 500, -1, ""},
        // Query values are percent-decoded, keys are matched as written, and a broken escape is
        // kept rather than refused.
        {"decoded values", "PUT", "/socket.io/?EIO=%34&transport=pol%6Cing&sid=" + sid, 500, -1, ""},
        {"encoded key", "GET", "/socket.io/?%45IO=4&transport=polling", 400, 5, "Unsupported protocol version"},
        {"broken escape in sid", "GET", polling_url("%zz"), 400, 1, "Session ID unknown"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        HttpConn c(server.port());
        auto r = c.request(row.method, row.target, row.method == std::string("GET") ? "" : "x");
        if (row.code < 0) {
            EXPECT_EQ(r.status, row.status);
            EXPECT_EQ(r.body, "");
        } else {
            expect_error(r, row.status, row.code, row.message);
        }
    }
}

TEST_F(EngineTest, ProtocolViolationsEndTheSession) {
    struct Case {
        const char* what;
        const char* content_type;
        const char* body;
        int status;
    };
    const Case cases[] = {
        {"octet-stream body", "application/octet-stream", "40", 400},
        {"unknown packet type", "text/plain", "abc", 200},  // answered ok, but the session is gone
        {"client ping", "text/plain", "2", 200},
        {"empty record", "text/plain", "40\x1e", 200},
        {"event before CONNECT", "text/plain", "42[\"x\"]", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string sid = handshake();
        auto r = HttpConn(server.port()).request("POST", polling_url(sid), c.body, {{"Content-Type", c.content_type}});
        EXPECT_EQ(r.status, c.status);
        expect_error(HttpConn(server.port()).request("GET", polling_url(sid)), 400, 1, "Session ID unknown");
    }
}

TEST_F(EngineQuietTest, SecondGetWhileOneIsHeldClosesTheSession) {
    std::string sid = connected_polling();
    auto held = std::async(std::launch::async, [&] { return conn.request("GET", polling_url(sid)); });
    ASSERT_TRUE(server.wait_held_polls(1));
    auto second = HttpConn(server.port()).request("GET", polling_url(sid));
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(second.body, "");
    EXPECT_EQ(held.get().body, "1");
    expect_error(conn.request("GET", polling_url(sid)), 400, 1, "Session ID unknown");
}

TEST_F(EngineTest, CorsHeadersOnlyForAllowedOrigins) {
    const std::pair<std::string, std::string> origin{"Origin", "http://localhost:5173"};
    auto open = conn.request("GET", polling_url(), "", {origin});
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(open.header("access-control-allow-origin"), "http://localhost:5173");
    EXPECT_EQ(open.header("access-control-allow-credentials"), "true");
    EXPECT_EQ(open.header("vary"), "Origin");
    std::string sid = sid_of_open(open.body);

    auto error = conn.request("GET", polling_url("AAAAAAAAAAAAAAAAAAAA"), "", {origin});
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.header("access-control-allow-origin"), "http://localhost:5173");

    for (std::string target : {polling_url(), polling_url(sid)}) {
        SCOPED_TRACE(target);
        auto pre =
            conn.request("OPTIONS", target, "",
                         {origin, {"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "x-token, content-type"}});
        EXPECT_EQ(pre.status, 204);
        EXPECT_EQ(pre.header("access-control-allow-origin"), "http://localhost:5173");
        EXPECT_EQ(pre.header("access-control-allow-methods"), "GET, POST, OPTIONS");
        EXPECT_EQ(pre.header("access-control-allow-headers"), "x-token, content-type");
    }
    // The preflight did not touch the session.
    EXPECT_EQ(conn.request("POST", polling_url(sid), "40", {origin}).body, "ok");
}

TEST_F(EngineTest, ForeignOriginIsForbidden) {
    const std::pair<std::string, std::string> evil{"Origin", "https://evil.example"};
    std::string sid = handshake();
    for (auto [method, target] :
         {std::pair<std::string, std::string>{"GET", polling_url()}, {"POST", polling_url(sid)}, {"OPTIONS", polling_url()}}) {
        SCOPED_TRACE(method);
        HttpConn c(server.port());
        auto r = c.request(method, target, method == "POST" ? "40" : "", {evil});
        expect_error(r, 403, 4, "Forbidden");
        EXPECT_EQ(r.header("access-control-allow-origin"), "");
    }
    auto raw = raw_exchange(server.port(),
                            "GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: https://evil.example\r\n\r\n");
    EXPECT_EQ(raw.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << raw;
    EXPECT_NE(raw.find("Connection: close"), std::string::npos);
    EXPECT_EQ(raw.substr(raw.size() - 9), "Forbidden");
    // A refused POST left the session as it was.
    EXPECT_EQ(conn.request("POST", polling_url(sid), "40").body, "ok");
}

TEST_F(EngineTest, WebSocketOnlySession) {
    WsConn ws(server.port(), "/socket.io/?EIO=4&transport=websocket");
    auto open = ws.read();
    ASSERT_TRUE(open);
    EXPECT_EQ(Json::parse(open->data.substr(1)).at("upgrades"), Json::array());
    ws.send("40");
    auto reply = ws.read();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->data.rfind("40{\"sid\":\"", 0), 0u);
    EXPECT_EQ(next_data(ws), "2");  // the server pings on WebSocket too
    ws.send("3");
    ws.send("4" + std::string(999, 'x') + "y");  // one byte over the limit
    EXPECT_FALSE(ws.read().has_value());
    EXPECT_EQ(ws.close_code(), 1009);
}

TEST_F(EngineQuietTest, UpgradeReleasesHeldGetAndLosesNothing) {
    std::string sid = handshake();
    ASSERT_EQ(conn.request("POST", polling_url(sid), "40").body, "ok");
    std::string sio_sid = Json::parse(conn.request("GET", polling_url(sid)).body.substr(2)).at("sid");

    auto held = std::async(std::launch::async, [&] { return conn.request("GET", polling_url(sid)); });
    ASSERT_TRUE(server.wait_held_polls(1));
    WsConn ws(server.port(), "/socket.io/?EIO=4&transport=websocket&sid=" + sid);
    ws.send("2probe");
    EXPECT_EQ(next_data(ws), "3probe");
    EXPECT_EQ(held.get().body, "6");
    // Emitted between 3probe and 5 with no GET held: must come out on the WebSocket.
    server.on_loop([&] { server.sio().send(sio_sid, "m", 1); });
    ws.send("5");
    std::vector<std::string> got;
    for (;;) {
        auto m = ws.read();
        ASSERT_TRUE(m);
        got.push_back(m->data);
        if (got.size() == 1) {
            server.on_loop([&] { server.sio().send(sio_sid, "m", 2); });
        }
        if (got.size() == 2) {
            break;
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"42[\"m\",1]", "42[\"m\",2]"}));
    HttpConn other(server.port());
    expect_error(other.request("GET", polling_url(sid)), 400, 3, "Bad request");
    expect_error(other.request("POST", polling_url(sid), "3"), 400, 3, "Bad request");
    // A second WebSocket for a session already on WebSocket is refused before the 101.
    EXPECT_THROW(WsConn(server.port(), "/socket.io/?EIO=4&transport=websocket&sid=" + sid), std::exception);
}

TEST_F(EngineTest, BadProbeLeavesSessionOnPolling) {
    std::string sid = connected_polling();
    {
        WsConn ws(server.port(), "/socket.io/?EIO=4&transport=websocket&sid=" + sid);
        ws.send("4hello");
        EXPECT_FALSE(ws.read().has_value());
    }
    EXPECT_EQ(conn.request("POST", polling_url(sid), "3").body, "ok");
    EXPECT_EQ(conn.request("GET", polling_url(sid)).body, "2");
    expect_error(HttpConn(server.port()).request("GET", "/socket.io/?EIO=4&transport=websocket&sid=" + sid), 400, 3, "Bad request");
    auto raw = raw_exchange(server.port(),
                            "GET /socket.io/?EIO=4&transport=websocket&sid=AAAAAAAAAAAAAAAAAAAA HTTP/1.1\r\n"
                            "Host: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw;
    EXPECT_EQ(raw.substr(raw.size() - 18), "Session ID unknown");
}

TEST_F(EngineQuietTest, DroppedHeldGetEndsTheSession) {
    std::string sid = connected_polling();
    {
        HttpConn other(server.port());
        auto held = std::async(std::launch::async, [&] {
            try {
                return other.request("GET", polling_url(sid)).status;
            } catch (const std::exception&) {
                return -1;  // the connection was shut under it
            }
        });
        ASSERT_TRUE(server.wait_held_polls(1));
        other.shutdown();
        EXPECT_EQ(held.get(), -1);
    }
    for (int i = 0; i < 2000 && server.on_loop([&] { return server.sio().session_count(); }) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(server.on_loop([&] { return server.sio().session_count(); }), 0u);
}

TEST_F(EngineQuietTest, ProbeWithoutUpgradePacketTimesOut) {
    std::string sid = connected_polling();
    WsConn ws(server.port(), "/socket.io/?EIO=4&transport=websocket&sid=" + sid);
    ws.send("2probe");
    EXPECT_EQ(next_data(ws), "3probe");
    // No `5` within the upgrade timeout: only the probe goes, the session stays on polling.
    EXPECT_FALSE(ws.read().has_value());
    EXPECT_EQ(conn.request("POST", polling_url(sid), "42[\"x\"]").body, "ok");
    EXPECT_EQ(server.on_loop([&] { return server.sio().session_count(); }), 1u);
}

TEST_F(EngineQuietTest, CloseAllEndsBothTransports) {
    std::string sid = connected_polling();
    WsConn ws(server.port(), "/socket.io/?EIO=4&transport=websocket");
    ASSERT_TRUE(ws.read());
    auto held = std::async(std::launch::async, [&] { return conn.request("GET", polling_url(sid)); });
    ASSERT_TRUE(server.wait_held_polls(1));
    server.on_loop([&] { server.sio().close_all(); });
    auto body = held.get().body;
    EXPECT_EQ(body, "1");
    for (;;) {
        auto m = ws.read();
        if (!m) {
            break;
        }
    }
    EXPECT_EQ(ws.close_code(), 0);  // a close frame without a status, seen by browsers as 1005
    EXPECT_EQ(server.on_loop([&] { return server.sio().session_count(); }), 0u);
}

// Limits on what a session may hold and how long a write may stall, shrunk so they show quickly.
template <std::size_t CAP_MB>
class LimitsFixture : public ::testing::Test {
protected:
    static constexpr std::size_t MB = 1000000;
    static constexpr int WRITE_TIMEOUT_MS = 1500;
    static SocketioOptions options() {
        auto o = fast_options();
        o.ping_interval = std::chrono::milliseconds(20000);
        // Long against the slow reader's 100 ms steps, so a loaded machine cannot make one of its
        // writes look stalled; sessions_gone() waits up to 10 s for the stalled ones.
        o.write_timeout = std::chrono::milliseconds(WRITE_TIMEOUT_MS);
        o.max_queued_bytes = CAP_MB * MB;
        return o;
    }
    SioTestServer server{options()};

    // A WebSocket session joined to the default namespace; returns its Socket.IO sid.
    std::string join(WsConn& ws) {
        EXPECT_TRUE(ws.read());
        ws.send("40");
        auto reply = ws.read();
        EXPECT_TRUE(reply && reply->data.rfind("40{", 0) == 0);
        return reply ? std::string(Json::parse(reply->data.substr(2)).at("sid")) : "";
    }
    std::string join_polling(HttpConn& conn, std::string& engine_sid) {
        engine_sid = sid_of_open(conn.request("GET", polling_url()).body);
        EXPECT_EQ(conn.request("POST", polling_url(engine_sid), "40").body, "ok");
        return Json::parse(conn.request("GET", polling_url(engine_sid)).body.substr(2)).at("sid");
    }
    // Queues `count` events of `size` bytes in one turn of the loop, so no write drains them meanwhile.
    void burst(const std::string& sio_sid, int count, std::size_t size) {
        server.on_loop([&] {
            for (int i = 0; i < count; ++i) {
                server.sio().send(sio_sid, "m", std::string(size, 'x'));
            }
        });
    }
    std::size_t sessions() {
        return server.on_loop([&] { return server.sio().session_count(); });
    }
    bool sessions_gone() {
        for (int i = 0; i < 1000; ++i) {
            if (sessions() == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};
using EngineLimitsTest = LimitsFixture<4>;
// A cap far above what the kernel's socket buffers hold, so a write stalls before the cap is reached.
using EngineDeadlineTest = LimitsFixture<64>;
constexpr int STALLING_MB = 24;

TEST_F(EngineLimitsTest, OneLargePacketPassesTheQueueCapButABacklogOverItEndsTheSession) {
    WsConn ws(server.port(), "/socket.io/?EIO=4&transport=websocket");
    std::string sid = join(ws);
    burst(sid, 1, 6 * MB);  // alone in the queue: the largest message must still get through
    auto big = ws.read();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->data.size(), 6 * MB + 10);
    burst(sid, 8, MB);
    // Dropped without a close frame (it would queue behind what the client never took).
    for (auto m = ws.read(); m; m = ws.read()) {
    }
    EXPECT_TRUE(sessions_gone());

    HttpConn conn(server.port());
    std::string engine_sid;
    std::string polling_sid = join_polling(conn, engine_sid);
    burst(polling_sid, 8, MB);  // nobody polls meanwhile
    EXPECT_TRUE(sessions_gone());
    EXPECT_EQ(conn.request("GET", polling_url(engine_sid)).status, 400);
}

TEST_F(EngineDeadlineTest, ClientThatStopsReadingIsDroppedAfterTheWriteDeadline) {
    WsConn ws(server.port(), "/socket.io/?EIO=4&transport=websocket");
    burst(join(ws), STALLING_MB, MB);
    EXPECT_TRUE(sessions_gone());

    // A polling GET whose answer is never read.
    HttpConn conn(server.port());
    std::string engine_sid;
    burst(join_polling(conn, engine_sid), STALLING_MB, MB);
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket reader(ioc);
    reader.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    std::string get = "GET " + polling_url(engine_sid) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::asio::write(reader, boost::asio::buffer(get));
    EXPECT_TRUE(sessions_gone());
}

TEST_F(EngineDeadlineTest, SlowButSteadyReaderKeepsItsSession) {
    WsConn ws(server.port(), "/socket.io/?EIO=4&transport=websocket");
    burst(join(ws), STALLING_MB, MB);
    // A message taken every 100 ms: the backlog needs several deadlines to go out, but every write
    // makes progress within one.
    for (int i = 0; i < STALLING_MB; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto m = ws.read();
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(m->data.size(), MB + 10);
    }
    // Idle past the deadline: nothing is being written, so nothing may expire.
    std::this_thread::sleep_for(std::chrono::milliseconds(WRITE_TIMEOUT_MS + 300));
    EXPECT_EQ(sessions(), 1u);
}

TEST_F(EngineLimitsTest, StopClosesEverySessionAndRefusesNewOnes) {
    HttpConn conn(server.port());
    std::string engine_sid;
    join_polling(conn, engine_sid);
    WsConn ws(server.port(), "/socket.io/?EIO=4&transport=websocket");
    join(ws);
    auto held = std::async(std::launch::async, [&] { return conn.request("GET", polling_url(engine_sid)); });
    ASSERT_TRUE(server.wait_held_polls(1));
    server.on_loop([&] { server.sio().stop(); });
    EXPECT_EQ(held.get().body, "1");
    EXPECT_FALSE(ws.read().has_value());
    EXPECT_EQ(ws.close_code(), 0);  // a close frame without a status
    EXPECT_EQ(sessions(), 0u);

    HttpConn late(server.port());
    EXPECT_EQ(late.request("GET", polling_url()).status, 503);
    EXPECT_THROW(WsConn(server.port(), "/socket.io/?EIO=4&transport=websocket"), boost::system::system_error);
    EXPECT_EQ(sessions(), 0u);
}

}  // namespace
}  // namespace vellorin::socketio::testing
