// The connection handlers over a real Socket.IO server and WebSocket clients.
#include "routers/websocket_router.h"

#include "services/websocket_service.h"
#include "services/websocket_state.h"
#include "unit/platform/socketio/sio_test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace vellorin::routers {
namespace {

using Json = nlohmann::ordered_json;
using socketio::testing::next_data;
using socketio::testing::SioTestServer;
using socketio::testing::WsConn;

socketio::SocketioOptions quiet_options() {
    auto o = socketio::testing::fast_options();
    o.ping_interval = std::chrono::milliseconds(20000);
    return o;
}

class WebsocketRouterTest : public ::testing::Test {
protected:
    double now = 1'700'000'000.0;  // read on the loop thread only
    SioTestServer server{quiet_options()};
    services::SocketioEmitter emitter{server.sio()};
    services::WebsocketState state{emitter};
    services::WebsocketService service{state, [this] { return now; }};

    void SetUp() override {
        server.on_loop([this] { register_websocket_handlers(server.sio(), state, service); });
    }
    // The handlers point at state that dies before the server: end every session while it is
    // alive, then let the disconnect handlers that spawned run.
    void TearDown() override {
        server.on_loop([this] { server.sio().close_all(); });
        server.on_loop([] {});
    }
    void send(const std::string& session_id, Json event) {
        server
            .on_loop([&] {
                return boost::asio::co_spawn(server.executor(), service.send_to_websocket(session_id, event), boost::asio::use_future);
            })
            .get();
    }
    // Connects and returns the socket with the `connected` greeting already checked.
    std::unique_ptr<WsConn> connect() {
        auto ws = std::make_unique<WsConn>(server.port(), "/socket.io/?EIO=4&transport=websocket");
        EXPECT_EQ(next_data(*ws)[0], '0');
        ws->send(R"(40{"token":"t"})");
        EXPECT_EQ(next_data(*ws).rfind("40{\"sid\":", 0), 0u);
        EXPECT_EQ(next_data(*ws), R"(42["connected",{"status":"connected"}])");
        return ws;
    }
    std::size_t connections() {
        return server.on_loop([this] { return state.get_connection_count(); });
    }
};

TEST_F(WebsocketRouterTest, ConnectGreetsThenReplaysRecentTerminalEvents) {
    send("s1", Json{{"type", "done"}});
    send("s1", Json{{"type", "delta"}, {"text", "x"}});  // delivered live only, never replayed
    send("s2", Json{{"type", "error"}, {"error", "boom"}, {"error_code", "e"}});
    server.on_loop([this] { now += 599.0; });
    auto ws = connect();
    EXPECT_EQ(next_data(*ws), R"(42["session_update",{"canvas_id":null,"session_id":"s1","type":"done"}])");
    EXPECT_EQ(next_data(*ws),
              R"(42["session_update",{"canvas_id":null,"session_id":"s2","type":"error","error":"boom","error_code":"e"}])");
    EXPECT_EQ(connections(), 1u);

    // Live events reach every client, delta included.
    send("s3", Json{{"type", "delta"}, {"text", "hi"}});
    EXPECT_EQ(next_data(*ws), R"(42["session_update",{"canvas_id":null,"session_id":"s3","type":"delta","text":"hi"}])");

    // Past the age limit nothing is replayed: the next message is the ack of a ping.
    server.on_loop([this] { now += 2.0; });
    auto late = connect();
    late->send(R"(42["ping",1])");
    EXPECT_EQ(next_data(*late), R"(42["pong",1])");
}

TEST_F(WebsocketRouterTest, PingAnswersTheSenderOnlyAndDisconnectUnregisters) {
    auto a = connect();
    auto b = connect();
    EXPECT_EQ(connections(), 2u);
    a->send(R"(42["ping",{"n":[1,"two",null]}])");
    EXPECT_EQ(next_data(*a), R"(42["pong",{"n":[1,"two",null]}])");
    // b got nothing from a's ping: the first thing it sees is its own pong.
    b->send(R"(42["ping","b"])");
    EXPECT_EQ(next_data(*b), R"(42["pong","b"])");

    a.reset();
    for (int i = 0; i < 1000 && connections() != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(connections(), 1u);
    send("s", Json{{"type", "delta"}, {"text", "only b"}});
    EXPECT_EQ(next_data(*b), R"(42["session_update",{"canvas_id":null,"session_id":"s","type":"delta","text":"only b"}])");
}

}  // namespace
}  // namespace vellorin::routers
