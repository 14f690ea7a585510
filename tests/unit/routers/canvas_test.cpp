#include "routers/canvas.h"

#include "unit/routers/router_test_support.h"

namespace vellorin::routers {
namespace {

using services::Json;
using testing::DataRoutes;

class CanvasRoutes : public DataRoutes {};

TEST_F(CanvasRoutes, CreateEmptyOpenSaveRenameDelete) {
    // With a session id and no text model: a session titled "新建聊天" with null model and provider.
    auto created = post("/api/canvas/create_empty", Json{{"canvas_id", "c1"}, {"name", "First"}, {"session_id", "s1"}});
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(created.json, (Json{{"id", "c1"}}));
    auto opened = get("/api/canvas/c1");
    EXPECT_EQ(opened.json["data"], Json::object());
    EXPECT_EQ(opened.json["name"], "First");
    ASSERT_EQ(opened.json["sessions"].size(), 1u);
    EXPECT_EQ(opened.json["sessions"][0]["title"], "新建聊天");
    EXPECT_TRUE(opened.json["sessions"][0]["model"].is_null());
    EXPECT_TRUE(opened.json["sessions"][0]["provider"].is_null());

    const Json document = Json::parse(
        R"({"elements":[{"id":"e1","type":"image","fileId":"im_1"}],"files":{"im_1":{"mimeType":"image/png","id":"im_1","dataURL":"/api/file/x.png","created":1}},"appState":{"zoom":1.5}})");
    auto saved = post("/api/canvas/c1/save", Json{{"data", document}, {"thumbnail", "data:image/png;base64,AA"}});
    EXPECT_EQ(saved.json, (Json{{"id", "c1"}}));
    EXPECT_EQ(get("/api/canvas/c1").json["data"], document);
    const Json listed = get("/api/canvas/list").json;
    EXPECT_EQ(listed[0]["id"], "c1");
    EXPECT_EQ(listed[0]["thumbnail"], "data:image/png;base64,AA");

    EXPECT_EQ(post("/api/canvas/c1/rename", Json{{"name", "Renamed"}}).json, (Json{{"id", "c1"}}));
    EXPECT_EQ(get("/api/canvas/c1").json["name"], "Renamed");
    EXPECT_EQ(del("/api/canvas/c1/delete").json, (Json{{"id", "c1"}}));
    const auto gone = get("/api/canvas/c1");
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.raw.body, "null");
    // Unknown ids still answer with the id and change nothing, except a save, which must not
    // pass for stored.
    EXPECT_EQ(post("/api/canvas/zz/rename", Json{{"name", "x"}}).json, (Json{{"id", "zz"}}));
    const auto lost = post("/api/canvas/zz/save", Json{{"data", Json::object()}, {"thumbnail", ""}});
    EXPECT_EQ(lost.status, 404);
    EXPECT_EQ(lost.json, (Json{{"detail", "Canvas not found"}}));
    EXPECT_EQ(del("/api/canvas/zz/delete").json, (Json{{"id", "zz"}}));
}

TEST_F(CanvasRoutes, SessionCreationDependsOnTheTextModelForm) {
    struct Case {
        const char* name;
        Json text_model;  // discarded: absent
        bool session;
        Json model;
    };
    const Case cases[] = {
        {"object", Json{{"provider", "qwen"}, {"model", "qwen3.5-plus"}}, true, "qwen3.5-plus"},
        {"absent", Json(Json::value_t::discarded), true, nullptr},
        {"null", nullptr, true, nullptr},
        {"empty text", "", true, nullptr},
        {"empty array", Json::array(), true, nullptr},
        {"false", false, true, nullptr},
        {"zero", 0, true, nullptr},
        {"non-empty text", "qwen", false, nullptr},
        {"non-empty array", Json::array({1}), false, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "canvas" + std::to_string(n);
        const std::string session = "session" + std::to_string(n++);
        Json body{{"canvas_id", id}, {"name", "N"}, {"session_id", session}};
        if (!c.text_model.is_discarded()) {
            body["text_model"] = c.text_model;
        }
        EXPECT_EQ(post("/api/canvas/create_empty", body).status, 200);
        const Json sessions = get("/api/canvas/" + id).json["sessions"];
        ASSERT_EQ(sessions.size(), c.session ? 1u : 0u);
        if (c.session) {
            EXPECT_EQ(sessions[0]["model"], c.model);
        }
    }
    // Without a session id only the canvas is created.
    EXPECT_EQ(post("/api/canvas/create_empty", Json{{"canvas_id", "solo"}, {"name", "S"}}).status, 200);
    EXPECT_EQ(get("/api/canvas/solo").json["sessions"], Json::array());
}

TEST_F(CanvasRoutes, MalformedRequestsAreServerErrors) {
    post("/api/canvas/create_empty", Json{{"canvas_id", "dup"}, {"name", "D"}});
    struct Case {
        const char* target;
        std::string body;
    };
    const Case cases[] = {
        {"/api/canvas/create_empty", "[1]"},
        {"/api/canvas/create_empty", "not json"},
        {"/api/canvas/create_empty", R"({"canvas_id": "no-name"})"},
        {"/api/canvas/create_empty", R"({"canvas_id": "dup", "name": "again"})"},
        {"/api/canvas/dup/save", R"({"data": {}})"},
        {"/api/canvas/dup/save", R"({"thumbnail": ""})"},
        {"/api/canvas/dup/rename", R"({})"},
    };
    for (const auto& c : cases) {
        const auto a = post(c.target, c.body);
        EXPECT_EQ(a.status, 500) << c.target << " " << c.body;
        EXPECT_EQ(a.json, (Json{{"detail", "Internal Server Error"}}));
    }
    EXPECT_EQ(get("/api/canvas/dup").json["name"], "D");
}

TEST_F(CanvasRoutes, SavedDocumentsComeBackAsTheSameJsonValue) {
    post("/api/canvas/create_empty", Json{{"canvas_id", "c"}, {"name", "C"}});
    struct Case {
        const char* name;
        std::string body;
        Json want_data;  // discarded: the save must fail with 500
        Json want_thumbnail;
    };
    const Case cases[] = {
        {"plain", R"({"data": {"b": 1, "a": [1.5, "画 🌟", null]}, "thumbnail": "t"})", Json::parse(R"({"b":1,"a":[1.5,"画 🌟",null]})"),
         "t"},
        {"escaped keys, null thumbnail", R"({"thumbnail": null, "d\u0061ta": {"x": "\u00e9"}})", Json::parse(R"({"x":"é"})"), nullptr},
        {"last duplicate wins", R"({"data": 1, "data": [2], "thumbnail": ""})", Json::array({2}), ""},
        {"data any JSON value", R"({"data": "text", "thumbnail": "\"q\""})", "text", "\"q\""},
        {"thumbnail not text", R"({"data": {}, "thumbnail": 5})", Json(Json::value_t::discarded), nullptr},
        {"trailing garbage", R"({"data": {}, "thumbnail": ""} x)", Json(Json::value_t::discarded), nullptr},
        {"invalid utf-8", "{\"data\": \"\xC3\", \"thumbnail\": \"\"}", Json(Json::value_t::discarded), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved = post("/api/canvas/c/save", c.body);
        if (c.want_data.is_discarded()) {
            EXPECT_EQ(saved.status, 500);
            continue;
        }
        EXPECT_EQ(saved.status, 200);
        EXPECT_EQ(get("/api/canvas/c").json["data"], c.want_data);
        EXPECT_EQ(db->list_canvases_sync()[0]["thumbnail"], c.want_thumbnail);
    }
    // A stored text that is not JSON fails the open, as a parse would.
    db->save_canvas_data_sync("c", "{broken", std::nullopt);
    EXPECT_EQ(get("/api/canvas/c").status, 500);
}

TEST_F(CanvasRoutes, ListIsNotTakenForACanvasId) {
    post("/api/canvas/create_empty", Json{{"canvas_id", "list"}, {"name", "Named list"}});
    const auto a = get("/api/canvas/list");
    ASSERT_TRUE(a.json.is_array());
    EXPECT_EQ(a.json.size(), 2u);  // "list" and the default canvas
}

}  // namespace
}  // namespace vellorin::routers
