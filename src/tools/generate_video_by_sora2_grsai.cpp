#include "tools/generate_video_by_sora2_grsai.h"

#include "common.h"
#include "platform/loop/loop.h"
#include "platform/text/text.h"
#include "tools/grsai_tools.h"
#include "tools/image_providers/grsai_provider.h"
#include "tools/utils/image_utils.h"
#include "tools/video_generation/video_canvas_utils.h"
#include "utils/http_client.h"

#include <cmath>
#include <stdexcept>

namespace vellorin::tools {

namespace {

using grsai_tool::Json;

constexpr const char* NAME = "generate_video_by_sora2_grsai";
constexpr const char* DESCRIPTION =
    "Generate videos via Grsai Sora-2 API (/v1/video/sora-video). Supports optional reference image and streaming progress.";
constexpr const char* MISSING_URL = "还没有配置 Grsai 的服务地址，请前往设置页面填写后再试";
constexpr const char* MISSING_KEY = "还没有配置 Grsai 的 API 密钥，请前往设置页面填写后再试";

Json _schema() {
    using namespace grsai_tool;
    Json props = Json::object();
    props["prompt"] = field("prompt", "string", "Required. The prompt for video generation. Describe what you want to see in the video.");
    props["aspect_ratio"] =
        field("aspect_ratio", "string", "Optional. Output video aspect ratio. Allowed: 9:16, 16:9. Default: 9:16.", "9:16");
    props["duration"] = field("duration", "integer", "Optional. Video duration in seconds. Allowed: 10, 15. Default: 10.", 10);
    props["size"] = field("size", "string", "Optional. Video quality: small, large. Default: small.", "small");
    props["input_images"] =
        image_list_field("input_images", "Optional. Reference image(s) to guide generation. Provide file_id list; only the first is used.");
    return object_schema("GenerateVideoBySeedanceV1InputSchema", std::move(props), {"prompt"});
}

bool _is_fifteen(const Json& d) {
    if (d.is_number_integer()) {
        return d.get<long long>() == 15;
    }
    if (d.is_number_float()) {
        double v = d.get<double>();
        return std::isfinite(v) && std::trunc(v) == 15;
    }
    if (d.is_string()) {
        return std::string(text::trim(d.get<std::string>())) == "15";
    }
    return false;
}

// Trailing "/" removed and "/v1" appended when missing; "" when nothing is configured, which the
// tool reports to the user instead of falling back to a built-in address.
std::string _video_base_url(const services::ConfigService& config) {
    std::string url = grsai::configured(config, "url");
    if (url.empty()) {
        url = env_value("GRSAI_DRAW_BASE_URL").value_or("");
    }
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    if (!url.empty() && !url.ends_with("/v1")) {
        url += "/v1";
    }
    return url;
}

boost::asio::awaitable<std::string> _run(MediaContext& ctx, Json args, Json run_config) {
    std::string canvas_id = grsai_tool::run_value(run_config, "canvas_id");
    std::string session_id = grsai_tool::run_value(run_config, "session_id");
    co_await send_video_start_notification(ctx, session_id, "Starting Grsai Sora video generation...");

    std::optional<std::string> reference;
    auto names = grsai_tool::image_names(args);
    if (names && !names->empty()) {
        const std::string& first = names->front();
        reference = co_await process_input_image(ctx, first);
        if (!reference) {
            throw std::runtime_error("Failed to process input image: " + first);
        }
    }
    std::string base_url = _video_base_url(ctx.config);
    if (base_url.empty()) {
        throw std::runtime_error(MISSING_URL);
    }
    std::string key = grsai::api_key(ctx.config);
    if (key.empty()) {
        throw std::runtime_error(MISSING_KEY);
    }

    http_client::Client client = HttpClient::create({.timeout = grsai::to_duration(grsai::env_seconds("GRSAI_VIDEO_TIMEOUT_S", 600.0))});
    std::optional<Json> state = co_await grsai::post_for_state(
        client, grsai::post_request(base_url + "/video/sora-video", key, sora2_request_body(args, reference)), true,
        [](const std::string& content_type, int status, const std::string& raw) {
            return "Grsai sora-video response is not valid JSON: content-type=" + content_type + ", status=" + std::to_string(status) +
                   ", body_snippet=" + grsai::body_snippet(raw);
        });
    client.close();
    if (!state || state->empty()) {
        throw std::runtime_error("Grsai sora-video returned no data");
    }
    std::string status = grsai::status_of(*state);
    if (!status.empty() && status != "succeeded") {
        if (status == "failed") {
            throw std::runtime_error("Grsai sora-video failed: reason=" + grsai::render(state->value("failure_reason", Json())) +
                                     " error=" + grsai::render(state->value("error", Json())));
        }
        co_await loop::sleep_for(grsai::to_duration(grsai::env_seconds("GRSAI_VIDEO_POLL_INTERVAL_S", 1.0)));
        Json progress = state->value("progress", Json());
        throw std::runtime_error("Grsai sora-video still running: " + (progress.is_null() ? std::string("0") : grsai::render(progress)) +
                                 "%");
    }
    std::string video_url;
    auto results = state->find("results");
    if (results != state->end() && results->is_array() && !results->empty() && (*results)[0].is_object()) {
        auto u = (*results)[0].find("url");
        if (u != (*results)[0].end() && u->is_string()) {
            video_url = u->get<std::string>();
        }
    }
    if (video_url.empty()) {
        throw std::runtime_error("No video URL returned from generation: " + grsai::render(*state));
    }
    co_return co_await process_video_result(ctx, video_url, session_id, canvas_id, "grsai_sora2");
}

}  // namespace

Json sora2_request_body(const Json& args, const std::optional<std::string>& reference) {
    auto text_arg = [&args](const char* key) {
        auto it = args.find(key);
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string ratio = text_arg("aspect_ratio");
    std::string size = text_arg("size");
    Json body = {{"model", "sora-2"},
                 {"prompt", args.value("prompt", "")},
                 {"aspectRatio", ratio == "16:9" || ratio == "9:16" ? ratio : "9:16"},
                 {"duration", _is_fifteen(args.value("duration", Json(10))) ? 15 : 10},
                 {"size", size == "large" || size == "small" ? size : "small"}};
    if (reference) {
        body["url"] = *reference;
    }
    return body;
}

services::ToolFunctionPtr make_generate_video_by_sora2_grsai_tool(MediaContext& ctx) {
    auto f = std::make_shared<services::ToolFunction>();
    f->name = NAME;
    f->description = DESCRIPTION;
    f->input_schema = _schema();
    f->body = [&ctx](Json args, Json run_config, std::string) { return _run(ctx, std::move(args), std::move(run_config)); };
    return f;
}

}  // namespace vellorin::tools
