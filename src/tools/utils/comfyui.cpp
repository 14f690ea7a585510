#include "tools/utils/comfyui.h"

#include "common.h"
#include "models/config_model.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/text/text.h"
#include "services/assets_paths.h"
#include "services/comfyui_execution.h"
#include "tools/utils/image_utils.h"
#include "tools/video_generation/video_canvas_utils.h"
#include "utils/http_client.h"

#include <algorithm>

namespace vellorin::tools {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// A HEAD answer carries no body, so only the head is held.
constexpr std::size_t MAX_HEAD_ANSWER_BYTES = 64 * 1024;

template <class Formats>
bool _mentions_any(const std::string& lower_url, const Formats& formats) {
    return std::any_of(formats.begin(), formats.end(), [&](std::string_view ext) { return lower_url.find(ext) != std::string::npos; });
}

}  // namespace

asio::awaitable<std::string> detect_file_type_comprehensive(std::string url) {
    const std::string lower = text::ascii_lower(url);
    // A substring test on purpose: the file name of a /view URL sits in its query.
    const bool image_ext = _mentions_any(lower, models::IMAGE_FORMATS);
    const bool video_ext = _mentions_any(lower, models::VIDEO_FORMATS);
    auto settings = HttpClient::primary_settings();
    settings.max_body_bytes = MAX_HEAD_ANSWER_BYTES;
    http_client::Client client(std::move(settings));
    std::optional<http_client::Response> resp;
    try {
        resp = co_await client.send({.method = "HEAD", .url = std::move(url)});
    } catch (const http_client::TransferError&) {
        co_return image_ext ? "image" : "video";
    }
    const std::string type = text::ascii_lower(std::string(resp->header("Content-Type").value_or("")));
    if (type.starts_with("image/")) {
        co_return "image";
    }
    if (type.starts_with("video/")) {
        co_return "video";
    }
    co_return image_ext ? "image" : (video_ext ? "video" : "image");
}

ComfyUIWorkflowRunner::ComfyUIWorkflowRunner(nlohmann::ordered_json workflow, std::string base_url)
    : workflow_(std::move(workflow)), base_url_(std::move(base_url)) {}

asio::awaitable<std::vector<ComfyOutput>> ComfyUIWorkflowRunner::generate(MediaContext& ctx, nlohmann::ordered_json run_ctx) {
    auto exec = co_await services::execute(ctx.websocket, workflow_, base_url_, std::move(run_ctx));
    log::info("🦄workflow execution outputs " + Json(exec.outputs).dump(-1, ' ', false, Json::error_handler_t::replace));

    const std::filesystem::path dir =
        co_await loop::run_blocking(ctx.pool, [&settings = ctx.settings] { return services::get_assets_dir(settings); });
    std::vector<ComfyOutput> results;
    for (const auto& url : exec.outputs) {
        const std::string id = generate_image_id();
        if (co_await detect_file_type_comprehensive(url) == "video") {
            const StoredVideo v = co_await get_video_info_and_save(ctx, url, dir / id);
            results.push_back({"video/mp4", v.width, v.height, id + "." + v.extension});
        } else {
            const StoredImage i = co_await get_image_info_and_save(ctx, url, dir / id);
            results.push_back({i.mime_type, i.width, i.height, id + "." + i.extension});
        }
    }
    co_return results;
}

}  // namespace vellorin::tools
