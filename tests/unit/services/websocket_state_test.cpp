#include "services/websocket_state.h"

#include <gtest/gtest.h>

namespace vellorin::services {
namespace {

using Json = nlohmann::ordered_json;

class NullEmitter : public SocketEmitter {
public:
    void emit_to(const std::vector<std::string>&, std::string_view, const Json&) override {}
    void emit_all(std::string_view, const Json&) override {}
};

TEST(WebsocketState, RegistryKeepsConnectionOrder) {
    NullEmitter emitter;
    WebsocketState state(emitter);
    state.add_connection("a", Json::object());
    state.add_connection("b", Json::object());
    state.add_connection("c", Json::object());
    state.remove_connection("b");
    state.remove_connection("never-there");
    state.add_connection("a", Json{{"again", true}});  // a repeated id keeps its place
    EXPECT_EQ(state.get_all_socket_ids(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(state.get_connection_count(), 2u);
}

}  // namespace
}  // namespace vellorin::services
