#include "tools/utils/image_generation_core.h"

#include "common.h"
#include "platform/log/log.h"
#include "tools/utils/image_canvas_utils.h"
#include "tools/utils/image_utils.h"

#include <stdexcept>

namespace vellorin::tools {

using Json = nlohmann::ordered_json;

boost::asio::awaitable<std::string> generate_image_with_provider(MediaContext& ctx, const ImageProviders& providers, std::string canvas_id,
                                                                 std::string session_id, std::string provider, std::string model,
                                                                 std::string prompt, std::string aspect_ratio,
                                                                 std::optional<std::vector<std::string>> input_images) {
    auto it = providers.find(provider);
    if (it == providers.end() || !it->second) {
        throw std::runtime_error("Unknown provider: " + provider);
    }

    // No references reach the provider as nullopt; references that were all dropped as an empty
    // list, which every provider treats the same way.
    std::optional<std::vector<std::string>> references;
    if (input_images && !input_images->empty()) {
        references.emplace();
        for (const auto& name : *input_images) {
            if (auto url = co_await process_input_image(ctx, name)) {
                references->push_back(std::move(*url));
            }
        }
        log::info("Using " + std::to_string(references->size()) + " input images for generation");
    }

    Json metadata = Json::object();
    metadata["prompt"] = prompt;
    metadata["model"] = model;
    metadata["provider"] = provider;
    metadata["aspect_ratio"] = aspect_ratio;
    metadata["input_images"] = input_images ? Json(*input_images) : Json::array();

    const ImageResult result = co_await it->second->generate(ctx, prompt, model, aspect_ratio, std::move(references), std::move(metadata));
    co_await save_image_to_canvas(ctx, session_id, canvas_id, result.file_name, result.mime_type, result.width, result.height);
    co_return "image generated successfully ![image_id: " + result.file_name + "](" + absolute_file_url(result.file_name) + ")";
}

}  // namespace vellorin::tools
