#include "routers/root_router.h"

#include "unit/routers/router_test_support.h"

namespace vellorin::routers {
namespace {

using services::Json;
using testing::DataRoutes;

class RootRoutes : public DataRoutes {};

TEST_F(RootRoutes, SessionsOfEveryCanvasAndTheirHistories) {
    db->create_chat_session_sync("s-a", "m", "qwen", std::string("canvas-a"), std::nullopt);
    db->create_chat_session_sync("s-b", "m", "ollama", std::string("canvas-b"), std::string("Titled"));
    db->create_message_sync("s-a", "user", R"({"role":"user","content":"Draw a cat\nplease"})");
    db->create_message_sync("s-a", "assistant", R"({"role":"assistant","content":"Sure"})");

    const auto sessions = get("/api/list_chat_sessions");
    ASSERT_EQ(sessions.status, 200);
    ASSERT_EQ(sessions.json.size(), 2u);
    std::map<std::string, Json> by_id;
    for (const auto& s : sessions.json)
        by_id[s["id"]] = s;
    EXPECT_EQ(by_id["s-a"]["title"], "Draw a cat");
    EXPECT_EQ(by_id["s-b"]["title"], "Titled");
    std::vector<std::string> keys;
    for (const auto& [k, v] : sessions.json[0].items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "model", "provider", "created_at", "updated_at"}));

    const auto history = get("/api/chat_session/s-a");
    EXPECT_EQ(history.json, Json::parse(R"([{"role":"user","content":"Draw a cat\nplease"},{"role":"assistant","content":"Sure"}])"));
    const auto none = get("/api/chat_session/nobody");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.json, Json::array());
}

}  // namespace
}  // namespace vellorin::routers
