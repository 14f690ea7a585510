#include "tools/video_providers/volces_provider.h"

#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "services/config_service.h"
#include "tools/image_providers/provider_support.h"

#include <stdexcept>

namespace vellorin::tools {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* DEFAULT_VOLCES_VIDEO_MODEL = "doubao-seedance-1-0-pro";

// The configured model name up to its first "by", without trailing "_".
std::string _model_from_name(const std::string& name) {
    std::string m = name.substr(0, name.find("by"));
    while (!m.empty() && m.back() == '_') {
        m.pop_back();
    }
    return m;
}

// The task id goes into the status URL's path, so only a plain token is accepted.
bool _plain_task_id(const std::string& id) {
    return !id.empty() && id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.") == std::string::npos &&
           id != "." && id != "..";
}

}  // namespace

VolcesVideoProvider::VolcesVideoProvider(MediaContext& ctx, VolcesVideoPolling polling) : polling_(polling) {
    const ProviderSettings s = require_provider_settings(ctx, "volces", true);
    api_key_ = s.api_key;
    base_url_ = strip_trailing_slashes(s.url);
    const auto* section = json_at(ctx.config.get_config(), {"volces"});
    model_name_ = section ? string_at(*section, {"model_name"}) : "";
    if (model_name_.empty()) {
        model_name_ = DEFAULT_VOLCES_VIDEO_MODEL;
    }
}

Json VolcesVideoProvider::build_request(const VideoRequest& request) const {
    const std::size_t references = request.input_images ? request.input_images->size() : 0;
    std::string text = request.prompt + " --resolution " + request.resolution + " --dur " + std::to_string(request.duration) +
                       " --camerafixed " + (request.camera_fixed ? "true" : "false") + " --wm false";
    if (references == 0) {
        text += " --rt " + request.aspect_ratio;
    }
    Json content = Json::array({{{"type", "text"}, {"text", text}}});
    if (references == 1) {
        content.push_back({{"type", "image_url"}, {"image_url", {{"url", request.input_images->at(0)}}}});
    } else if (references == 2) {
        content.push_back({{"type", "image_url"}, {"image_url", {{"url", request.input_images->at(0)}}}, {"role", "first_frame"}});
        content.push_back({{"type", "image_url"}, {"image_url", {{"url", request.input_images->at(1)}}}, {"role", "last_frame"}});
    }
    return {{"model", request.model ? *request.model : _model_from_name(model_name_)}, {"content", std::move(content)}};
}

boost::asio::awaitable<std::string> VolcesVideoProvider::generate(MediaContext&, VideoRequest request) {
    co_return co_await logging_failures("🎥 Error generating video with Volces: ", run(std::move(request)));
}

boost::asio::awaitable<std::string> VolcesVideoProvider::run(VideoRequest request) {
    const std::string tasks_url = base_url_ + "/contents/generations/tasks";
    const auto headers = bearer_json_headers(api_key_);
    const Json body = build_request(request);

    log::info("🎥 Starting Volces video generation");
    auto client = make_session_client();
    auto resp = co_await client.send({.method = "POST", .url = tasks_url, .headers = headers, .body = body.dump()});
    if (resp.status != 200) {
        throw std::runtime_error("Volces task creation failed: " + masked(creation_failure_reason(resp.status, resp.body), api_key_));
    }
    const Json created = parse_answer(resp.body, "Volces task creation response");
    const Json* id = json_at(created, {"id"});
    const std::string task_id = id && (id->is_string() || id->is_number()) ? json_text(*id) : "";
    if (!_plain_task_id(task_id)) {
        log::error("🎥 Failed to create Volces video generation task: " + answer_text(resp.body, api_key_));
        throw std::runtime_error("Volces video generation task creation failed");
    }
    log::info("🎥 Volces video generation task created, task_id: " + task_id);

    const auto deadline = std::chrono::steady_clock::now() + polling_.max_wait;
    std::string status = "submitted";
    Json answer;
    while (status != "succeeded" && status != "failed" && status != "cancelled") {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("Volces video generation timeout after " + std::to_string(polling_.max_wait.count()) +
                                     "s, last status: " + status);
        }
        log::info("🎥 Polling Volces generation " + task_id + ", current status: " + status + " ...");
        co_await loop::sleep_for(polling_.interval);
        auto polled = co_await client.send({.method = "GET", .url = tasks_url + "/" + task_id, .headers = headers});
        answer = parse_answer(polled.body, "Volces task status response");
        // A missing status keeps the loop going.
        if (const std::string next = string_at(answer, {"status"}); !next.empty()) {
            status = next;
        }
    }

    if (status == "succeeded") {
        const std::string url = string_at(answer, {"content", "video_url"});
        if (url.empty()) {
            throw std::runtime_error("No video URL found in successful response");
        }
        log::info("🎥 Volces video generation completed, video URL: " + url);
        co_return url;
    }
    const Json* detail = json_at(answer, {"detail"});
    const std::string reason = detail && !detail->is_null() && json_text(*detail) != "" ? masked(json_text(*detail), api_key_)
                                                                                        : "Task failed with status: " + status;
    throw std::runtime_error("Volces video generation failed: " + reason);
}

}  // namespace vellorin::tools
