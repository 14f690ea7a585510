#include "tools/image_providers/grsai_provider.h"

#include "grsai_fixture.h"

#include <gtest/gtest.h>

namespace vellorin::tools {
namespace {

using namespace testing_grsai;
using fakes::Millis;

TEST(GrsaiHelpers, BaseUrlIsNormalised) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://g.test", "https://g.test/v1"},         {"https://g.test/", "https://g.test/v1"},
        {"https://g.test/v1", "https://g.test/v1"},      {"https://g.test/v1/", "https://g.test/v1"},  // only the final slash goes
        {"https://g.test/v10", "https://g.test/v10/v1"}, {"https://g.test/api//", "https://g.test/api/v1"},
    };
    for (const auto& [given, want] : cases) {
        SCOPED_TRACE(given);
        EXPECT_EQ(grsai::normalize_base_url(given), want);
    }
}

TEST(GrsaiHelpers, AspectRatiosMapPerCall) {
    struct Case {
        const char* given;
        const char* size;  // completions
        const char* api;   // draw
    };
    const Case cases[] = {
        {"", "auto", "auto"},  {"auto", "auto", "auto"}, {"1:1", "1:1", "1:1"}, {"2:3", "2:3", "auto"},  {"3:2", "3:2", "auto"},
        {"3:4", "2:3", "3:4"}, {"9:16", "2:3", "9:16"},  {"4:3", "3:2", "4:3"}, {"16:9", "3:2", "16:9"}, {"21:9", "auto", "auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(grsai::aspect_ratio_to_size(c.given), c.size);
        EXPECT_EQ(grsai::aspect_ratio_to_api(c.given), c.api);
    }
}

TEST(GrsaiHelpers, SmallConversions) {
    const std::pair<Json, int> variants[] = {{5, 2}, {0, 1}, {-3, 1}, {1, 1}, {2, 2}, {"2", 2}, {1.9, 1}, {nullptr, 1}, {"x", 1}};
    for (const auto& [given, want] : variants) {
        SCOPED_TRACE(given.dump());
        EXPECT_EQ(grsai::clamp_variants(given), want);
    }
    EXPECT_EQ(grsai::parse_model_name("grsai/gpt-image-1.5"), "gpt-image-1.5");
    EXPECT_EQ(grsai::parse_model_name("a/b/c"), "b/c");
    EXPECT_EQ(grsai::parse_model_name("nano-banana-fast"), "nano-banana-fast");
    EXPECT_EQ(grsai::format_seconds(300), "300.0");
    EXPECT_EQ(grsai::format_seconds(2), "2.0");
    EXPECT_EQ(grsai::format_seconds(2.5), "2.5");
    const std::pair<Json, bool> codes[] = {{0, false},    {"0", false}, {nullptr, false}, {401, true},
                                           {"401", true}, {-1, true},   {0.0, false}};
    for (const auto& [code, error] : codes) {
        SCOPED_TRACE(code.dump());
        EXPECT_EQ(grsai::is_error_code(code), error);
    }
    // Broken UTF-8 from the service is replaced, and the snippet stops at 500 characters.
    EXPECT_EQ(grsai::body_snippet("ab\xff"), "\"ab\xEF\xBF\xBD\"");
    EXPECT_EQ(grsai::body_snippet(std::string(600, 'x')).size(), 502u);
}

class GrsaiProvider : public GrsaiFixture {
protected:
    GrsaiImageProvider provider;

    ImageResult generate(const std::string& model, const std::string& ratio = "1:1", std::optional<std::vector<std::string>> refs = {},
                         Json options = Json::object()) {
        return loop.run(provider.generate(ctx, "a red fox", model, ratio, std::move(refs), Json{{"prompt", "a red fox"}, {"model", model}},
                                          std::move(options)));
    }
    std::string failure(const std::string& model, Json options = Json::object()) {
        return failure_of(provider.generate(ctx, "p", model, "1:1", std::nullopt, Json::object(), std::move(options)));
    }
};

TEST_F(GrsaiProvider, SettingsComeFromConfigurationThenEnvironment) {
    script([](const FakeRequest&) { return FakeReply::json(200, {{"status", "succeeded"}, {"url", "http://img/x.png"}}); });
    // Configured url and key win over the environment.
    ::setenv("GRSAI_DRAW_API_KEY", "env-key", 1);
    ::setenv("GRSAI_DRAW_BASE_URL", "http://127.0.0.1:1", 1);
    generate("grsai/gpt-image-1.5");
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].path, "/v1/draw/completions");
    EXPECT_EQ(requests()[0].header("Authorization"), "Bearer gk-test");
    EXPECT_EQ(requests()[0].header("Content-Type"), "application/json");

    // Without configured values: GRSAI_DRAW_BASE_URL, then GRSAI_DRAW_API_KEY, then OPENAI_API_KEY.
    set_grsai("", "");
    ::setenv("GRSAI_DRAW_BASE_URL", (grsai.base_url() + "/").c_str(), 1);
    generate("grsai/gpt-image-1.5");
    EXPECT_EQ(requests().back().header("Authorization"), "Bearer env-key");
    ::unsetenv("GRSAI_DRAW_API_KEY");
    ::setenv("OPENAI_API_KEY", "openai-key", 1);
    generate("grsai/gpt-image-1.5");
    EXPECT_EQ(requests().back().header("Authorization"), "Bearer openai-key");
    EXPECT_EQ(requests().back().path, "/v1/draw/completions");

    ::unsetenv("OPENAI_API_KEY");
    const std::size_t before = requests().size();
    EXPECT_EQ(failure("grsai/gpt-image-1.5"), "Missing grsai api_key (config grsai.api_key or env GRSAI_DRAW_API_KEY)");
    EXPECT_EQ(requests().size(), before);  // refused before any request
}

TEST_F(GrsaiProvider, CompletionsRequestAndStoredMetadata) {
    script([](const FakeRequest&) {
        return FakeReply::sse(
            {{{"status", "running"}, {"progress", 10}},
             {{"status", "succeeded"}, {"url", "http://img/fox.png"}, {"width", 1536}, {"height", 1024}, {"task_id", "t-1"}}});
    });
    ImageResult r = generate("grsai/gpt-image-1.5", "16:9", std::vector<std::string>{"data:image/png;base64,AA"}, Json{{"variants", 5}});
    Json sent = requests().at(0).json();
    EXPECT_EQ(sent, (Json{{"model", "gpt-image-1.5"},
                          {"prompt", "a red fox"},
                          {"size", "3:2"},
                          {"variants", 2},
                          {"urls", {"data:image/png;base64,AA"}}}));

    // The stored file's own size is reported, not the service's.
    EXPECT_EQ(r.mime_type, "image/png");
    EXPECT_EQ(r.width, 64);
    EXPECT_EQ(r.height, 48);
    ASSERT_EQ(stand_in::record().saved.size(), 1u);
    const auto& saved = stand_in::record().saved[0];
    EXPECT_EQ(saved.source, "http://img/fox.png");
    std::filesystem::path target(saved.target);
    EXPECT_EQ(r.file_name, target.filename().string() + ".png");
    EXPECT_EQ(target.filename().string().size(), 10u);
    EXPECT_EQ(target.parent_path(), dir / "files");
    EXPECT_EQ(saved.metadata, (Json{{"prompt", "a red fox"},
                                    {"model", "gpt-image-1.5"},
                                    {"provider", "grsai"},
                                    {"endpoint", "/v1/draw/completions"},
                                    {"size", "3:2"},
                                    {"variants", 2},
                                    {"task_id", "t-1"},
                                    {"reported_width", 1536},
                                    {"reported_height", 1024}}));

    // No references: no urls; variants 0 becomes 1.
    generate("sora-image", "21:9", std::nullopt, Json{{"variants", 0}});
    EXPECT_EQ(requests().back().json(), (Json{{"model", "sora-image"}, {"prompt", "a red fox"}, {"size", "auto"}, {"variants", 1}}));
}

TEST_F(GrsaiProvider, CompletionsAnswers) {
    struct Case {
        const char* why;
        FakeReply reply;
        std::string want_failure;  // "" when an image is stored
        const char* want_source = "";
    };
    const Json running = {{"status", "running"}, {"progress", 40}};
    std::vector<Case> cases;
    cases.push_back({"stream ends while running", FakeReply::sse({running}), "Grsai draw status=running: " + running.dump()});
    cases.push_back(
        {"last event without status but with url", FakeReply::sse({running, {{"url", "http://img/a.png"}}}), "", "http://img/a.png"});
    cases.push_back({"failed", FakeReply::sse({{{"status", "failed"}, {"failure_reason", "nsfw"}, {"error", "blocked"}}}),
                     "Grsai draw failed: reason=nsfw error=blocked"});
    cases.push_back({"failed without reasons", FakeReply::sse({{{"status", "failed"}}}), "Grsai draw failed: reason= error="});
    cases.push_back({"stream without data", FakeReply::sse({}), "Grsai draw completions returned no data"});
    cases.push_back({"json with data object",
                     FakeReply::json(200, {{"code", 7}, {"data", {{"status", "succeeded"}, {"url", "http://img/b.png"}}}}), "",
                     "http://img/b.png"});
    cases.push_back({"url from results",
                     FakeReply::json(200, {{"status", "succeeded"}, {"results", {{{"url", "http://img/c.png"}, {"width", 3}}}}}), "",
                     "http://img/c.png"});
    cases.push_back({"succeeded without url", FakeReply::json(200, {{"status", "succeeded"}, {"results", Json::array()}}),
                     "Grsai draw completions missing url: {\"status\":\"succeeded\",\"results\":[]}"});
    cases.push_back({"json list", FakeReply::json(200, Json::array({1})), "Grsai draw completions returned no data"});
    cases.push_back({"empty object", FakeReply::json(200, Json::object()), "Grsai draw completions returned no data"});
    cases.push_back({"not json", FakeReply::text(200, "  <html>oops</html>", "text/html"),
                     "Grsai response is not valid JSON: url=" + grsai.base_url() +
                         "/v1/draw/completions, content-type=text/html, status=200, body_snippet=\"  <html>oops</html>\""});
    const std::string huge(grsai::MAX_ANSWER_BYTES + 1, 'x');
    cases.push_back({"an endless event line", FakeReply::text(200, "data: " + huge, "text/event-stream"),
                     "Grsai answer is larger than " + std::to_string(grsai::MAX_ANSWER_BYTES) + " bytes"});
    cases.push_back({"an endless JSON body", FakeReply::text(200, huge, "application/json"),
                     "Grsai answer is larger than " + std::to_string(grsai::MAX_ANSWER_BYTES) + " bytes"});
    cases.push_back({"error status", FakeReply::json(401, {{"msg", "bad key"}}),
                     "Client error '401 Unauthorized' for url '" + grsai.base_url() + "/v1/draw/completions'"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        stand_in::record() = {};
        script([reply = c.reply](const FakeRequest&) { return reply; });
        EXPECT_EQ(failure("grsai/gpt-image-1.5"), c.want_failure);
        if (c.want_failure.empty()) {
            ASSERT_EQ(stand_in::record().saved.size(), 1u);
            EXPECT_EQ(stand_in::record().saved[0].source, c.want_source);
        } else {
            EXPECT_TRUE(stand_in::record().saved.empty());  // nothing stored on failure
        }
    }
}

// Answers the draw submit with `submit` and each result poll with the next of `polls` (the last
// one repeats).
std::function<FakeReply(const FakeRequest&)> _draw_service(Json submit, std::vector<Json> polls) {
    auto n = std::make_shared<std::size_t>(0);
    return [submit, polls, n](const FakeRequest& r) {
        if (r.path == "/v1/draw/nano-banana") {
            return FakeReply::json(200, submit);
        }
        if (r.path == "/v1/draw/result") {
            std::size_t i = std::min((*n)++, polls.size() - 1);
            return FakeReply::json(200, polls[i]);
        }
        return FakeReply::json(404, {{"msg", "no route"}});
    };
}

TEST_F(GrsaiProvider, DrawSubmitsPollsAndStores) {
    const Json ok = {{"code", 0},
                     {"data", {{"id", "d-1"}, {"status", "succeeded"}, {"results", {{{"url", "http://img/n.png"}, {"content", "done"}}}}}}};
    script(_draw_service({{"code", "0"}, {"data", {{"id", "d-1"}}}},
                         {{{"code", 0}, {"data", {{"status", "running"}, {"progress", 50}}}}, ok}));
    ImageResult r =
        generate("grsai/nano-banana-fast", "16:9", std::vector<std::string>{"data:image/png;base64,BB"}, Json{{"imageSize", "2K"}});
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].path, "/v1/draw/nano-banana");
    EXPECT_EQ(reqs[0].json(), (Json{{"model", "nano-banana-fast"},
                                    {"prompt", "a red fox"},
                                    {"aspectRatio", "16:9"},
                                    {"webHook", "-1"},
                                    {"shutProgress", true},
                                    {"urls", {"data:image/png;base64,BB"}},
                                    {"imageSize", "2K"}}));
    EXPECT_EQ(reqs[1].json(), (Json{{"id", "d-1"}}));
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer gk-test");
    EXPECT_EQ(r.width, 64);
    ASSERT_EQ(stand_in::record().saved.size(), 1u);
    EXPECT_EQ(stand_in::record().saved[0].source, "http://img/n.png");
    EXPECT_EQ(stand_in::record().saved[0].metadata, (Json{{"prompt", "a red fox"},
                                                          {"model", "nano-banana-fast"},
                                                          {"provider", "grsai"},
                                                          {"aspectRatio", "16:9"},
                                                          {"imageSize", "2K"},
                                                          {"draw_id", "d-1"},
                                                          {"result_content", "done"}}));

    // The image size falls back to GRSAI_DRAW_IMAGE_SIZE, then "1K"; "21:9" is sent as "auto".
    ::setenv("GRSAI_DRAW_IMAGE_SIZE", "4K", 1);
    generate("grsai/nano-banana-fast", "21:9");
    EXPECT_EQ(requests()[3].json()["imageSize"], "4K");
    EXPECT_EQ(requests()[3].json()["aspectRatio"], "auto");
    EXPECT_FALSE(requests()[3].json().contains("urls"));
    ::setenv("GRSAI_DRAW_IMAGE_SIZE", "", 1);
    generate("grsai/nano-banana-fast");
    EXPECT_EQ(requests()[5].json()["imageSize"], "1K");
}

TEST_F(GrsaiProvider, DrawFailures) {
    const Json submitted = {{"code", 0}, {"data", {{"id", "d-2"}}}};
    struct Case {
        const char* why;
        Json submit;
        Json result;
        std::string want;
    };
    const Case cases[] = {
        {"api error code on submit",
         {{"code", 401}, {"msg", "invalid key"}},
         Json::object(),
         "Grsai draw error: code=401, msg=invalid key"},
        {"api error code as text", {{"code", "E1"}, {"msg", "bad"}}, Json::object(), "Grsai draw error: code=E1, msg=bad"},
        {"api error code on result", submitted, {{"code", 500}, {"msg", "busy"}}, "Grsai draw error: code=500, msg=busy"},
        {"no id", {{"code", 0}, {"data", Json::object()}}, Json::object(), "Grsai draw submit returned no id: {\"code\":0,\"data\":{}}"},
        {"answer not an object", Json::array({1, 2}), Json::object(), "Grsai draw submit returned no id: {\"raw\":[1,2]}"},
        {"result without data", submitted, {{"code", 0}}, "Grsai draw result invalid: {\"code\":0}"},
        {"succeeded without results",
         submitted,
         {{"data", {{"status", "succeeded"}}}},
         "Grsai draw succeeded but missing results: {\"status\":\"succeeded\"}"},
        {"succeeded without url",
         submitted,
         {{"data", {{"status", "succeeded"}, {"results", {{{"url", ""}}}}}}},
         "Grsai draw succeeded but missing url: {\"status\":\"succeeded\",\"results\":[{\"url\":\"\"}]}"},
        {"failed",
         submitted,
         {{"data", {{"status", "failed"}, {"failure_reason", "output_moderation"}, {"error", "x"}}}},
         "Grsai draw failed: reason=output_moderation error=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        stand_in::record() = {};
        script(_draw_service(c.submit, {c.result}));
        EXPECT_EQ(failure("grsai/nano-banana-fast"), c.want);
        EXPECT_TRUE(stand_in::record().saved.empty());
    }
    script([](const FakeRequest&) { return FakeReply::text(502, "upstream down"); });
    EXPECT_EQ(failure("grsai/nano-banana-fast"), "Server error '502 Bad Gateway' for url '" + grsai.base_url() + "/v1/draw/nano-banana'");
    script([](const FakeRequest&) { return FakeReply::text(200, "\n not json \n"); });
    EXPECT_EQ(failure("grsai/nano-banana-fast"),
              "Grsai response is not valid JSON: url=" + grsai.base_url() +
                  "/v1/draw/nano-banana, content-type=text/plain, status=200, body_snippet=\"not json\"");
}

TEST_F(GrsaiProvider, DrawTimesOutAfterTheOverallTimeout) {
    ::setenv("GRSAI_DRAW_TIMEOUT_S", "2", 1);
    ::setenv("GRSAI_DRAW_POLL_INTERVAL_S", "1.0", 1);
    script(_draw_service({{"code", 0}, {"data", {{"id", "d-3"}}}}, {{{"data", {{"id", "d-3"}, {"status", "running"}, {"progress", 5}}}}}));
    std::string message = failure("grsai/nano-banana-fast");
    EXPECT_EQ(message, "Grsai draw timeout after 2.0s, last={\"id\":\"d-3\",\"status\":\"running\",\"progress\":5}");
    std::size_t polls = requests().size() - 1;
    EXPECT_GE(polls, 2u);
    EXPECT_LE(polls, 3u);
}

TEST_F(GrsaiProvider, AStalledRequestFailsAfterTheOverallTimeout) {
    ::setenv("GRSAI_DRAW_TIMEOUT_S", "0.3", 1);
    script([](const FakeRequest&) {
        FakeReply r;
        r.hang = true;
        return r;
    });
    EXPECT_NE(failure("grsai/gpt-image-1.5"), "");
}

}  // namespace
}  // namespace vellorin::tools
