#include "pipeline_stand_in.h"

#include "tools/utils/image_generation_core.h"
#include "tools/utils/image_utils.h"
#include "tools/video_generation/video_canvas_utils.h"

#include <stdexcept>

namespace vellorin::tools {

namespace stand_in {
Record& record() {
    static Record r;
    return r;
}
}  // namespace stand_in

boost::asio::awaitable<StoredImage> get_image_info_and_save(MediaContext&, std::string source, std::filesystem::path target, bool,
                                                            std::optional<nlohmann::ordered_json> metadata) {
    stand_in::record().saved.push_back({source, target.string(), metadata.value_or(nullptr)});
    co_return StoredImage{"image/png", 64, 48, "png"};
}

// A name starting with "missing" stands for a file that is not there.
boost::asio::awaitable<std::optional<std::string>> process_input_image(MediaContext&, std::string name) {
    stand_in::record().references.push_back(name);
    if (name.starts_with("missing")) {
        co_return std::nullopt;
    }
    co_return "data:image/png;base64," + name;
}

boost::asio::awaitable<std::string> generate_image_with_provider(MediaContext& ctx, const ImageProviders& providers, std::string canvas_id,
                                                                 std::string session_id, std::string provider, std::string model,
                                                                 std::string prompt, std::string aspect_ratio,
                                                                 std::optional<std::vector<std::string>> input_images) {
    auto p = providers.find(provider);
    if (p == providers.end()) {
        throw std::runtime_error("Unknown provider: " + provider);
    }
    nlohmann::ordered_json metadata = {{"prompt", prompt},
                                       {"model", model},
                                       {"canvas_id", canvas_id},
                                       {"session_id", session_id},
                                       {"input_images", input_images.value_or(std::vector<std::string>{})}};
    ImageResult r = co_await p->second->generate(ctx, prompt, model, aspect_ratio, input_images, metadata);
    co_return "stored " + r.file_name;
}

boost::asio::awaitable<void> send_video_start_notification(MediaContext&, std::string, std::string message) {
    stand_in::record().started.push_back(message);
    co_return;
}

boost::asio::awaitable<std::string> process_video_result(MediaContext&, std::string video_url, std::string session_id,
                                                         std::string canvas_id, std::string provider_label) {
    stand_in::record().videos.push_back(
        {{"url", video_url}, {"session_id", session_id}, {"canvas_id", canvas_id}, {"label", provider_label}});
    co_return "video stored";
}

}  // namespace vellorin::tools
