// The Socket.IO layer over real WebSocket and polling clients: CONNECT, namespaces, events and
// acks both ways, binary attachments, protocol violations and the connect deadline.
#include "unit/platform/socketio/sio_test_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>
#include <stdexcept>

namespace vellorin::socketio::testing {
namespace {

using Json = nlohmann::ordered_json;

SocketioOptions quiet_options() {
    auto o = fast_options();
    o.ping_interval = std::chrono::milliseconds(20000);
    return o;
}

boost::asio::awaitable<Json> _echo(std::string sid, Json args) { co_return args; }
boost::asio::awaitable<Json> _silent(std::string sid, Json args) { co_return nullptr; }

class SocketioServerTest : public ::testing::Test {
protected:
    // Declared before the server: its teardown still runs disconnect handlers that write here.
    std::vector<std::pair<std::string, Json>> connects;  // loop thread writes, read after on_loop
    std::vector<std::pair<std::string, std::string>> disconnects;
    SioTestServer server{quiet_options()};

    void SetUp() override {
        server.on_loop([this] {
            server.sio().on_connect([this](std::string sid, Json auth) -> boost::asio::awaitable<void> {
                connects.emplace_back(std::move(sid), std::move(auth));
                co_return;
            });
            server.sio().on_disconnect([this](std::string sid, std::string reason) -> boost::asio::awaitable<void> {
                disconnects.emplace_back(std::move(sid), std::move(reason));
                co_return;
            });
            server.sio().on("echo", _echo);
            server.sio().on("silent", _silent);
            server.sio().on_sync("echo_now", [](const std::string&, Json args) { return args; });
            server.sio().on_sync("throws", [](const std::string&, Json) -> Json { throw std::runtime_error("x"); });
            server.sio().on_sync("sid", [](const std::string& sid, Json) { return Json(sid); });
            // Ends every session from inside the call that is handling this session's event.
            server.sio().on_sync("hang_up", [this](const std::string&, Json) {
                server.sio().close_all();
                return Json("too late");
            });
        });
    }

    std::unique_ptr<WsConn> open_ws() {
        auto ws = std::make_unique<WsConn>(server.port(), "/socket.io/?EIO=4&transport=websocket");
        auto open = ws->read();
        EXPECT_TRUE(open && open->data[0] == '0');
        return ws;
    }
    // CONNECT on the default namespace; returns the Socket.IO sid from the reply.
    std::string sio_connect(WsConn& ws, const std::string& auth = "") {
        ws.send("40" + auth);
        auto reply = ws.read();
        EXPECT_TRUE(reply);
        EXPECT_EQ(reply->data.rfind("40", 0), 0u) << reply->data;
        auto body = Json::parse(reply->data.substr(2));
        EXPECT_EQ(body.size(), 1u) << "no pid: this server does not recover state";
        return body.at("sid");
    }
    // True when the server ended the session: the WebSocket closes without another message.
    static bool ends(WsConn& ws) { return !ws.read().has_value(); }
};

TEST_F(SocketioServerTest, ConnectHandsAuthToHandlerAndAnswersNewSid) {
    auto ws1 = open_ws();
    std::string sid1 = sio_connect(*ws1);
    auto ws2 = open_ws();
    std::string sid2 = sio_connect(*ws2, R"({"token":"abc"})");
    EXPECT_EQ(sid1.size(), 20u);
    EXPECT_NE(sid1, sid2);
    server.on_loop([] {});
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0], (std::pair<std::string, Json>{sid1, Json::object()}));
    EXPECT_EQ(connects[1], (std::pair<std::string, Json>{sid2, Json{{"token", "abc"}}}));
    EXPECT_EQ(server.on_loop([&] { return server.sio().socket_count(); }), 2u);
}

TEST_F(SocketioServerTest, RefusedConnectsKeepTheEngineOpen) {
    auto ws = open_ws();
    ws->send("40/admin,{\"a\":1}");
    EXPECT_EQ(next_data(*ws), "44/admin,{\"message\":\"Invalid namespace\"}");
    ws->send("40[1]");
    auto refused = ws->read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->data.rfind("44{\"message\":", 0), 0u);
    sio_connect(*ws);  // still the same engine session
    server.on_loop([] {});
    EXPECT_EQ(connects.size(), 1u);
}

TEST_F(SocketioServerTest, ClientEventsGetAcksFromHandlerResults) {
    auto ws = open_ws();
    sio_connect(*ws);
    ws->send(R"(420["nobody-listens","x"])");  // no handler: no ack
    ws->send(R"(42["echo","no ack wanted"])");
    ws->send(R"(421["echo","a",{"b":1}])");
    EXPECT_EQ(next_data(*ws), R"(431["a",{"b":1}])");
    ws->send(R"(427["silent"])");
    EXPECT_EQ(next_data(*ws), "437[]");
}

TEST_F(SocketioServerTest, SyncHandlersAnswerInPlaceWithTheSameAckRules) {
    auto ws = open_ws();
    std::string sid = sio_connect(*ws);
    ws->send(R"(42["echo_now","no ack wanted"])");
    ws->send(R"(421["echo_now","a",{"b":1}])");
    EXPECT_EQ(next_data(*ws), R"(431["a",{"b":1}])");
    ws->send(R"(422["throws"])");  // logged, no ack, the session goes on
    ws->send(R"(423["sid"])");
    EXPECT_EQ(next_data(*ws), "433[\"" + sid + "\"]");
    // Registering under a name replaces the other kind of handler too.
    server.on_loop([&] { server.sio().on("echo_now", _silent); });
    ws->send(R"(424["echo_now","x"])");
    EXPECT_EQ(next_data(*ws), "434[]");
    ws->send(R"(425["hang_up"])");
    EXPECT_TRUE(ends(*ws));
    server.on_loop([] {});
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].second, "server shutting down");
}

TEST_F(SocketioServerTest, ServerEmitWithAckResolvesOrTimesOut) {
    auto ws = open_ws();
    std::string sid = sio_connect(*ws);
    std::promise<std::optional<Json>> answered, timed_out;
    server.on_loop([&] {
        boost::asio::co_spawn(
            server.executor(),
            [&]() -> boost::asio::awaitable<void> {
                answered.set_value(co_await server.sio().emit_with_ack(sid, "question", 42, std::chrono::seconds(5)));
                timed_out.set_value(co_await server.sio().emit_with_ack(sid, "question", 43, std::chrono::milliseconds(50)));
            },
            boost::asio::detached);
    });
    auto q = ws->read();
    EXPECT_EQ(q->data, R"(420["question",42])");
    ws->send(R"(430["yes"])");
    EXPECT_EQ(answered.get_future().get(), Json::array({"yes"}));
    EXPECT_EQ(next_data(*ws), R"(421["question",43])");
    EXPECT_EQ(timed_out.get_future().get(), std::nullopt);
    ws->send(R"(431["too late"])");  // an ack nobody waits for is ignored
    ws->send(R"(422["echo","still here"])");
    EXPECT_EQ(next_data(*ws), R"(432["still here"])");
}

TEST_F(SocketioServerTest, EmitsToVanishedSocketsAreDroppedAndReservedNamesRefused) {
    auto ws = open_ws();
    std::string sid = sio_connect(*ws);
    EXPECT_FALSE(server.on_loop([&] { return server.sio().send("no-such-socket-id-00", "m", 1); }));
    EXPECT_THROW(server.on_loop([&] { return server.sio().send(sid, "disconnect", 1); }), std::invalid_argument);
    server.on_loop([&] { server.sio().send_to({"gone", sid}, "m", "x"); });
    EXPECT_EQ(next_data(*ws), R"(42["m","x"])");
}

TEST_F(SocketioServerTest, BinaryAttachmentsAreSwallowed) {
    auto ws = open_ws();
    sio_connect(*ws);
    ws->send(R"(452-1["echo",{"_placeholder":true,"num":0},{"x":{"_placeholder":true,"num":1}}])");
    ws->send_binary("\x01\x02\x03");
    ws->send_binary("hi");
    ws->send(R"(422["echo","after"])");
    EXPECT_EQ(next_data(*ws), R"(432["after"])");  // nothing for the binary event

    ws->send(R"(451-["echo",{"_placeholder":true,"num":0}])");
    ws->send(R"(42["echo"])");  // text where the attachment belongs
    EXPECT_TRUE(ends(*ws));
}

TEST_F(SocketioServerTest, ProtocolViolationsEndTheSession) {
    const char* cases[] = {
        R"(42["disconnect"])",       // reserved name: Node ends the session too
        R"(42/admin,["echo","x"])",  // namespace never joined
        "40",                        // CONNECT twice
        "4{}",                       // CONNECT_ERROR from a client
        "9",                         // not a packet
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        auto ws = open_ws();
        sio_connect(*ws);
        ws->send(c);
        EXPECT_TRUE(ends(*ws));
    }
    auto early = open_ws();
    early->send(R"(42["echo","before connect"])");
    EXPECT_TRUE(ends(*early));
}

TEST_F(SocketioServerTest, DisconnectReasons) {
    auto ws = open_ws();
    std::string left = sio_connect(*ws);
    ws->send("41");
    sio_connect(*ws);  // the engine stayed open after leaving the namespace
    ws.reset();        // the client goes away without a word
    server.on_loop([] {});
    for (int i = 0; i < 1000 && server.on_loop([&] { return disconnects.size(); }) < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto got = server.on_loop([&] { return disconnects; });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{left, "client namespace disconnect"}));
    EXPECT_EQ(got[1].second, "transport close");
    EXPECT_EQ(server.on_loop([&] { return server.sio().socket_count(); }), 0u);
}

TEST(SocketioServerDeadline, NoConnectWithinDeadlineEndsTheSession) {
    auto o = quiet_options();
    o.connect_timeout = std::chrono::milliseconds(100);
    SioTestServer server(o);
    WsConn ws(server.port(), "/socket.io/?EIO=4&transport=websocket");
    ASSERT_TRUE(ws.read());
    EXPECT_FALSE(ws.read().has_value());
}

TEST_F(SocketioServerTest, PollingClientSwallowsBase64Attachments) {
    HttpConn conn(server.port());
    std::string sid = sid_of_open(conn.request("GET", polling_url()).body);
    ASSERT_EQ(conn.request("POST", polling_url(sid), "40").body, "ok");
    ASSERT_EQ(conn.request("GET", polling_url(sid)).body.rfind("40{", 0), 0u);
    // The attachment may arrive in a later POST than its header.
    ASSERT_EQ(conn.request("POST", polling_url(sid),
                           "42[\"x\"]\x1e"
                           R"(451-["echo",{"_placeholder":true,"num":0}])")
                  .body,
              "ok");
    ASSERT_EQ(conn.request("POST", polling_url(sid),
                           "bAQID\x1e"
                           R"(423["echo",1])")
                  .body,
              "ok");
    EXPECT_EQ(conn.request("GET", polling_url(sid)).body, R"(433[1])");
}

}  // namespace
}  // namespace vellorin::socketio::testing
