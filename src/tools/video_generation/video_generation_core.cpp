#include "tools/video_generation/video_generation_core.h"

#include "platform/log/log.h"
#include "tools/image_providers/provider_support.h"
#include "tools/video_generation/video_canvas_utils.h"
#include "tools/video_providers/volces_provider.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace vellorin::tools {

namespace {

using Json = nlohmann::ordered_json;

std::string _model_name(const std::string& model) {
    const auto slash = model.rfind('/');
    return slash == std::string::npos ? model : model.substr(slash + 1);
}

// The run's models for `model_name`, else the chat request's tool descriptors.
Json _candidates(const Json& configurable, const std::string& model_name) {
    if (const Json* info = json_at(configurable, {"model_info", model_name}); info && info->is_array() && !info->empty()) {
        return *info;
    }
    const Json* tools = json_at(configurable, {"tool_list"});
    return tools ? *tools : Json(nullptr);
}

// What a failure of the provider or the result stage says, ready to be sent and wrapped.
boost::asio::awaitable<std::string> _render_and_store(MediaContext& ctx, const VideoProviderRegistry& registry, VideoGenerationArgs args,
                                                      std::string model_name, Json candidates, std::string session_id,
                                                      std::string canvas_id) {
    const std::string provider_name = get_default_provider(candidates);
    log::info("🎥 Using provider: " + provider_name + " for " + model_name);
    auto provider = registry.create_provider(ctx, provider_name);
    co_await send_video_start_notification(ctx, session_id,
                                           "Starting video generation using " + model_name + " via " + provider_name + "...");
    VideoRequest request{.prompt = std::move(args.prompt),
                         .model = std::move(args.model),
                         .resolution = std::move(args.resolution),
                         .duration = args.duration,
                         .aspect_ratio = std::move(args.aspect_ratio),
                         .input_images = std::move(args.input_images),
                         .camera_fixed = args.camera_fixed,
                         .options = std::move(args.options)};
    std::string video_url = co_await provider->generate(ctx, std::move(request));
    co_return co_await process_video_result(ctx, std::move(video_url), session_id, canvas_id, model_name + " (" + provider_name + ")");
}

}  // namespace

VideoProviderRegistry make_video_providers() {
    VideoProviderRegistry registry;
    registry.add("volces", [](MediaContext& ctx) { return std::make_unique<VolcesVideoProvider>(ctx); });
    return registry;
}

boost::asio::awaitable<std::string> generate_video_with_provider(MediaContext& ctx, const VideoProviderRegistry& registry,
                                                                 VideoGenerationArgs args, Json& run_config) {
    const std::string model_name = _model_name(args.model);
    log::info("🛠️ Video Generation " + model_name + " tool_call_id " + args.tool_call_id);
    if (!run_config.is_object()) {
        run_config = Json::object();
    }
    Json& configurable = run_config["configurable"];
    if (!configurable.is_object()) {
        configurable = Json::object();
    }
    const std::string canvas_id = string_at(configurable, {"canvas_id"});
    const std::string session_id = string_at(configurable, {"session_id"});
    log::info("🛠️ canvas_id " + canvas_id + " session_id " + session_id);
    configurable["tool_call_id"] = args.tool_call_id;

    std::string failure;
    try {
        co_return co_await _render_and_store(ctx, registry, std::move(args), model_name, _candidates(configurable, model_name), session_id,
                                             canvas_id);
    } catch (const boost::system::system_error& e) {
        // A cancelled run stops here as it is; only failures are announced.
        if (e.code() == boost::asio::error::operation_aborted) {
            throw;
        }
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Awaiting is not allowed inside a handler, so the error event is sent after it.
    log::error("🎥 Error generating video with " + model_name + ": " + failure);
    co_await send_video_error_notification(ctx, session_id, failure);
    throw std::runtime_error(model_name + " video generation failed: " + failure);
}

}  // namespace vellorin::tools
