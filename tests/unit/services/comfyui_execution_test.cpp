#include "services/comfyui_execution.h"

#include "fakes/fake_comfy_process.h"
#include "fakes/fake_http_server.h"
#include "unit/tools/utils/media_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <regex>
#include <thread>

namespace vellorin::services {
namespace {

using Json = nlohmann::ordered_json;
using fakes::FakeComfyProcess;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using fakes::FakeRequest;
using tools::testing::MediaFixture;

const Json WORKFLOW = Json::parse(R"({
  "3": {"class_type": "KSampler", "inputs": {"seed": 1}},
  "8": {"class_type": "VAEDecode", "inputs": {}},
  "9": {"class_type": "SaveImage", "inputs": {}, "_meta": {"title": "Save"}}
})");
const Json CTX = {{"session_id", "s1"}, {"tool_call_id", "tc1"}};

Json msg(const char* type, Json data, const char* prompt = "$PROMPT_ID") {
    data["prompt_id"] = prompt;
    return {{"type", type}, {"data", std::move(data)}};
}

// The failure of an awaitable: its text, and whether it was the not-running kind.
struct Failure {
    std::string text;
    bool not_running = false;
};
template <class T>
std::optional<Failure> failure_of(MediaFixture& fx, boost::asio::awaitable<T> aw) {
    try {
        fx.run(std::move(aw));
    } catch (const ComfyUINotRunningError& e) {
        return Failure{e.what(), true};
    } catch (const std::exception& e) {
        return Failure{e.what(), false};
    }
    return std::nullopt;
}

std::vector<std::string> updates(const MediaFixture& fx) {
    std::vector<std::string> out;
    for (const auto& e : fx.events_of("tool_call_progress")) {
        out.push_back(e["update"]);
    }
    return out;
}

std::vector<std::string> paths(const Json& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
        out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    }
    return out;
}

class ComfyUIExecution : public ::testing::Test {
protected:
    static void TearDownTestSuite() { fake_.reset(); }
    // Started by the first test rather than in SetUpTestSuite: a fake that cannot start must fail
    // the tests, and a failure there would only mark them skipped.
    void SetUp() override {
        if (!fake_) {
            fake_ = std::make_unique<FakeComfyProcess>();
        }
        fake_->reset();
    }

    WorkflowExecution run(const Json& script, std::string base = "") {
        fake_->set_script(script);
        return fx_.run(execute(fx_.websocket, WORKFLOW, base.empty() ? fake_->url() : base, CTX));
    }
    std::optional<Failure> fail(const Json& script) {
        fake_->set_script(script);
        return failure_of(fx_, execute(fx_.websocket, WORKFLOW, fake_->url(), CTX));
    }

    static std::unique_ptr<FakeComfyProcess> fake_;
    MediaFixture fx_;
};
std::unique_ptr<FakeComfyProcess> ComfyUIExecution::fake_;

TEST(ComfyUIHelpers, NodeTitlesAndViewUrls) {
    EXPECT_EQ(get_node_title(WORKFLOW, "9"), "Save");      // _meta.title wins
    EXPECT_EQ(get_node_title(WORKFLOW, "3"), "KSampler");  // else the class
    EXPECT_EQ(get_node_title(WORKFLOW, "77"), "77");       // a node the server made up: its id, no failure

    struct Case {
        Json record;
        const char* want;
    };
    const Case cases[] = {
        {Json::parse(R"({"filename": "a b.png", "subfolder": "", "type": "output"})"), "B/view?filename=a+b.png&subfolder=&type=output"},
        // Record order is kept; reserved and non-ASCII bytes are percent-encoded.
        {Json::parse(R"({"type": "temp", "filename": "x&y=1/é.png"})"), "B/view?type=temp&filename=x%26y%3D1%2F%C3%A9.png"},
        {Json::parse(R"({"filename": "v.mp4", "frame_rate": 8})"), "B/view?filename=v.mp4&frame_rate=8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.dump());
        EXPECT_EQ(format_image_path("B", c.record), c.want);
    }
}

TEST_F(ComfyUIExecution, FollowsItsOwnPromptToTheEnd) {
    const Json messages = Json::array({
        msg("execution_start", Json::object()),
        {{"binary", "preview bytes"}},
        {{"raw", "not json"}},
        {{"type", "status"}, {"data", {{"status", {{"exec_info", {{"queue_remaining", 5}}}}}}}},  // untagged
        msg("execution_cached", {{"nodes", {"8"}}}),
        msg("executing", {{"node", "3"}}),
        msg("progress", {{"node", "3"}, {"value", 1}, {"max", 8}}),
        msg("progress", {{"node", "3"}, {"value", 5}, {"max", 8}}, "$OTHER_PROMPT_ID"),
        msg("executed", {{"node", "3"}, {"output", {{"images", {{{"filename", "other.png"}, {"subfolder", ""}, {"type", "output"}}}}}}},
            "$OTHER_PROMPT_ID"),
        msg("progress", {{"node", "3"}, {"value", 3}, {"max", 8}}),
        msg("executing", {{"node", "9.1"}, {"display_node", "9"}}),  // an expanded node shows as its parent
        msg("executed", Json::parse(R"({"node": "9", "output": {
            "images": [{"filename": "a b.png", "subfolder": "", "type": "output"}],
            "gifs": [{"filename": "clip.mp4", "subfolder": "vid", "type": "output", "format": "video/h264-mp4"}]}})")),
        // A queue update asks the history; the prompt may already be there, so it comes last.
        msg("status", {{"status", {{"exec_info", {{"queue_remaining", 2}}}}}}),
        msg("executing", {{"node", nullptr}}),
    });
    const auto exec = run({{"prompts", {{{"messages", messages}}}}});

    const std::string url = fake_->url();
    EXPECT_EQ(exec.outputs, (std::vector<std::string>{url + "/view?filename=a+b.png&subfolder=&type=output",
                                                      url + "/view?filename=clip.mp4&subfolder=vid&type=output&format=video%2Fh264-mp4"}));
    EXPECT_TRUE(exec.remaining_nodes.empty());
    EXPECT_EQ(exec.total_nodes, 3u);
    EXPECT_EQ(updates(fx_), (std::vector<std::string>{"Executing KSampler", "Executing KSampler 12%", "Executing KSampler 38%",
                                                      "Executing Save", "", "In queue, there's 2 works ahead..."}));
    for (const auto& e : fx_.events_of("tool_call_progress")) {
        EXPECT_EQ(e["canvas_id"], nullptr);
        EXPECT_EQ(e["session_id"], "s1");
        EXPECT_EQ(e["tool_call_id"], "tc1");
    }

    const Json requests = fake_->requests();
    // The socket is open before the submission, under the same client id, or messages are lost.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(paths(requests)[0], "GET /api/prompt");
    EXPECT_EQ(paths(requests)[1], "WS /ws");
    EXPECT_EQ(paths(requests)[2], "POST /prompt");
    EXPECT_TRUE(std::regex_match(exec.client_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(requests[1]["query"]["clientId"], exec.client_id);
    EXPECT_EQ(requests[2]["json"]["client_id"], exec.client_id);
    EXPECT_EQ(requests[2]["json"]["prompt"], WORKFLOW);
    EXPECT_EQ(paths(requests).back(), "GET /history/" + *exec.prompt_id);
}

TEST_F(ComfyUIExecution, WithoutASessionOnlyTheOutputNoticeIsSent) {
    fake_->set_script({{"default", {{"outputs", {{{"filename", "o.png"}, {"png", {{"width", 4}, {"height", 4}}}}}}}}});
    const auto exec = fx_.run(execute(fx_.websocket, WORKFLOW, fake_->url(), {{"tool_call_id", "tc1"}}));
    EXPECT_EQ(exec.outputs.size(), 1u);
    EXPECT_EQ(updates(fx_), std::vector<std::string>{""});
}

TEST_F(ComfyUIExecution, BaseUrlPathIsKeptExceptForTheSocket) {
    const auto exec = run({{"base_path", "/comfy"}, {"default", {{"outputs", {{{"filename", "o.png"}}}}}}}, fake_->url() + "/comfy");
    EXPECT_EQ(exec.outputs, std::vector<std::string>{fake_->url() + "/comfy/view?filename=o.png&subfolder=&type=output"});
    const auto seen = paths(fake_->requests());
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
              (std::vector<std::string>{"GET /comfy/api/prompt", "WS /ws", "POST /comfy/prompt"}));
    EXPECT_EQ(seen.back(), "GET /comfy/history/" + *exec.prompt_id);
}

TEST_F(ComfyUIExecution, EveryNodeCachedStillEnds) {
    const auto exec = run(
        {{"prompts", {{{"messages", {msg("execution_cached", {{"nodes", {"3", "8", "9"}}}), msg("executing", {{"node", nullptr}})}}}}}});
    EXPECT_TRUE(exec.outputs.empty());
    EXPECT_TRUE(exec.remaining_nodes.empty());
    EXPECT_EQ(paths(fake_->requests()).back(), "GET /history/" + *exec.prompt_id);
}

TEST_F(ComfyUIExecution, ServerCloseEndsTheWatch) {
    const Json executed =
        msg("executed", {{"node", "9"}, {"output", {{"images", {{{"filename", "o.png"}, {"subfolder", ""}, {"type", "output"}}}}}}});
    // A normal close keeps what arrived; any other end fails the run.
    const auto exec = run({{"prompts", {{{"messages", {executed, {{"close", 1000}}}}}}}});
    EXPECT_EQ(exec.outputs.size(), 1u);

    for (const Json& end : {Json{{"close", 1011}}, Json{{"terminate", true}}}) {
        SCOPED_TRACE(end.dump());
        auto f = fail({{"prompts", {{{"messages", {executed, end}}}}}});
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->not_running);
        EXPECT_NE(f->text.find("ComfyUI WebSocket closed abnormally"), std::string::npos) << f->text;
    }
}

TEST_F(ComfyUIExecution, SubmissionRejections) {
    struct Case {
        Json reject;
        std::string want_prefix;
        std::size_t want_size;  // 0: not checked
    };
    const std::string long_text = "<html>" + std::string(1000, 'x');
    const Case cases[] = {
        // The server's validation errors reach the caller in the text.
        {true, "ComfyUI /prompt response missing 'prompt_id' (400): {\"error\":{\"type\":\"prompt_outputs_failed_validation\"", 0},
        {{{"status", 500}, {"text", long_text}}, "ComfyUI /prompt returned non-JSON response (500): " + long_text.substr(0, 400), 0},
        {{{"status", 200}, {"body", {{"detail", std::string(2000, 'y')}}}},
         "ComfyUI /prompt response missing 'prompt_id' (200): {\"detail\":\"yyy",
         std::string("ComfyUI /prompt response missing 'prompt_id' (200): ").size() + 800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reject.dump());
        auto f = fail({{"prompts", {{{"reject", c.reject}}}}});
        ASSERT_TRUE(f);
        EXPECT_EQ(f->text.substr(0, c.want_prefix.size()), c.want_prefix);
        if (c.want_size) {
            EXPECT_EQ(f->text.size(), c.want_size);
        }
        if (c.reject.is_object() && c.reject.contains("text")) {
            EXPECT_EQ(f->text.size(), c.want_prefix.size());
        }
    }
}

TEST_F(ComfyUIExecution, ExecutionErrorIsSentAndThrown) {
    const Json error_data = {{"node_id", "3"}, {"node_type", "KSampler"}, {"exception_message", "显存不足"}, {"traceback", Json::array()}};
    auto f = fail({{"prompts", {{{"messages", {msg("executing", {{"node", "3"}}), msg("execution_error", error_data)}}}}}});
    ASSERT_TRUE(f);
    const auto errors = fx_.events_of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error"], f->text);
    EXPECT_EQ(errors[0]["session_id"], "s1");
    // Indented by two spaces, non-ASCII escaped, the whole data kept.
    EXPECT_NE(f->text.find("\n  \"node_id\": \"3\""), std::string::npos) << f->text;
    EXPECT_NE(f->text.find("\\u663e"), std::string::npos) << f->text;
    EXPECT_EQ(Json::parse(f->text)["exception_message"], "显存不足");
}

TEST_F(ComfyUIExecution, FailedHistoryCheckFailsWithTheLastMessage) {
    auto f = fail({{"history_status", 500},
                   {"prompts", {{{"messages", {msg("executing", {{"node", "3"}}), msg("executing", {{"node", nullptr}})}}}}}});
    ASSERT_TRUE(f);
    EXPECT_NE(f->text.find("Error getting history"), std::string::npos) << f->text;
    EXPECT_NE(f->text.find("\"node\":null"), std::string::npos) << f->text;
}

TEST_F(ComfyUIExecution, CancellationClosesTheSocketAtOnce) {
    fake_->set_script({{"prompts", {{{"messages", {msg("executing", {{"node", "3"}}), {{"delay_ms", 30000}}}}}}}});
    boost::asio::cancellation_signal signal;
    auto fut = boost::asio::co_spawn(fx_.loop.ioc, execute(fx_.websocket, WORKFLOW, fake_->url(), CTX),
                                     boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
    fx_.loop.ioc.restart();
    // Cancelled while it waits on the socket, the run's first progress event being in.
    while (fx_.events_of("tool_call_progress").empty()) {
        fx_.loop.ioc.run_one();
    }
    signal.emit(boost::asio::cancellation_type::terminal);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        fx_.loop.ioc.run_one();
    }
    try {
        fut.get();
        ADD_FAILURE() << "the cancelled run returned";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    // The server sees the socket go while the run's 30 s of silence are still ahead.
    const auto client_id = fake_->requests()[1]["query"]["clientId"].get<std::string>();
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
        closed = fake_->sockets().value(client_id, 0) == 0;
        if (!closed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(closed);
}

TEST(ComfyUIExecutionUnreachable, FailsBeforeAnythingIsSent) {
    // Up but unhealthy, refusing connections, or healthy but without a socket: the run never
    // submits, and the failure is the not-running kind with its fixed text.
    FakeHttpServer unhealthy([](const FakeRequest&) { return FakeReply::text(503, "starting"); });
    FakeHttpServer no_socket([](const FakeRequest& r) {
        return r.path == "/api/prompt" ? FakeReply::json(200, {{"exec_info", {{"queue_remaining", 0}}}}) : FakeReply::text(404, "no");
    });
    const std::string refused = "http://127.0.0.1:" + std::to_string(fakes::closed_port());
    for (const auto& [base, server] : {std::pair{unhealthy.base_url(), &unhealthy}, std::pair{refused, (FakeHttpServer*)nullptr},
                                       std::pair{no_socket.base_url(), &no_socket}}) {
        SCOPED_TRACE(base);
        MediaFixture fx;
        auto f = failure_of(fx, execute(fx.websocket, WORKFLOW, base, CTX));
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->not_running);
        EXPECT_EQ(f->text, "ComfyUI 未启动或无法连接（" + base + "）");
        EXPECT_TRUE(fx.emitter.sent.empty());
        if (server) {
            for (const auto& r : server->requests()) {
                EXPECT_NE(r.path, "/prompt");
            }
        }
    }
}

TEST_F(ComfyUIExecution, UploadKeepsExistingNames) {
    MediaFixture& fx = fx_;
    EXPECT_EQ(fx.run(upload_image("PNGDATA", fake_->url(), "in.png")), "ostrel/in.png");
    EXPECT_EQ(fx.run(upload_image("PNGDATA2", fake_->url(), "in.png")), "ostrel/in (1).png");
    EXPECT_EQ(fx.run(upload_image("X", fake_->url(), "in.png", "mine")), "mine/in.png");
    const Json first = fake_->requests()[0];
    EXPECT_EQ(first["path"], "/upload/image");
    EXPECT_EQ(first["form"]["fields"], Json::parse(R"({"type": "input", "subfolder": "ostrel", "overwrite": "false"})"));
    EXPECT_EQ(first["form"]["files"]["image"]["filename"], "in.png");
    EXPECT_EQ(first["form"]["files"]["image"]["size"], 7);
}

TEST(ComfyUIUploadFailures, AnswersAndUnreachableServer) {
    struct Case {
        FakeReply reply;
        std::string want;
    };
    const Case cases[] = {
        {FakeReply::text(502, "bad gateway"), "ComfyUI upload_image returned non-JSON response (502): bad gateway"},
        {FakeReply::json(200, {{"error", "x"}}), "ComfyUI upload_image response missing 'name' (200): {\"error\":\"x\"}"},
        {FakeReply::json(200, Json::array({"in.png"})), "ComfyUI upload_image response missing 'name' (200): [\"in.png\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        FakeHttpServer server([&](const FakeRequest&) { return c.reply; });
        MediaFixture fx;
        auto f = failure_of(fx, upload_image("x", server.base_url(), "in.png"));
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->not_running);
        EXPECT_EQ(f->text, c.want);
    }
    MediaFixture fx;
    const std::string refused = "http://127.0.0.1:" + std::to_string(fakes::closed_port());
    auto f = failure_of(fx, upload_image("x", refused, "in.png"));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->not_running);
    EXPECT_EQ(f->text, "ComfyUI 未启动或无法连接（" + refused + "）");
}

}  // namespace
}  // namespace vellorin::services
