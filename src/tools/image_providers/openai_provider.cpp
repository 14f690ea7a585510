#include "tools/image_providers/openai_provider.h"

#include "platform/log/log.h"
#include "tools/image_providers/openai_images_client.h"
#include "tools/image_providers/provider_support.h"

#include <stdexcept>
#include <utility>

namespace vellorin::tools {

namespace {

using Json = nlohmann::ordered_json;

boost::asio::awaitable<ImageResult> _generate(MediaContext& ctx, std::string prompt, std::string model, std::string aspect_ratio,
                                              std::optional<std::vector<std::string>> input_images, Json options) {
    const ProviderSettings s = require_provider_settings(ctx, "openai", false);
    OpenAIImagesClient client(s.url, s.api_key);
    model = remove_all(std::move(model), "openai/");
    const Json n_option = number_option(options, "num_images", 1);
    const int n = n_option.is_number_integer() ? n_option.get<int>() : 1;

    Json answer;
    if (input_images && !input_images->empty()) {
        answer = co_await client.edit(model, prompt, n, decode_data_url_image(input_images->front()));
    } else {
        answer = co_await client.generate(
            {{"model", model}, {"prompt", prompt}, {"n", n}, {"size", openai_size_for_aspect_ratio(aspect_ratio)}});
    }

    const Json* items = json_at(answer, {"data"});
    if (!items || !items->is_array() || items->empty()) {
        throw std::runtime_error("No image data returned from OpenAI API");
    }
    const Json& first = items->front();
    std::string source;
    bool is_b64 = false;
    if (source = string_at(first, {"b64_json"}); !source.empty()) {
        is_b64 = true;
    } else if (source = string_at(first, {"url"}); source.empty()) {
        throw std::runtime_error("Invalid response format from OpenAI API");
    }
    co_return co_await store_provider_image(ctx, std::move(source), is_b64);
}

}  // namespace

std::string openai_size_for_aspect_ratio(std::string_view aspect_ratio) {
    static constexpr std::pair<std::string_view, std::string_view> SIZES[] = {
        {"1:1", "1024x1024"}, {"16:9", "1792x1024"}, {"9:16", "1024x1792"}, {"4:3", "1024x768"}, {"3:4", "768x1024"},
    };
    for (const auto& [ratio, size] : SIZES) {
        if (ratio == aspect_ratio) {
            return std::string(size);
        }
    }
    return "1024x1024";
}

boost::asio::awaitable<ImageResult> OpenAIImageProvider::generate(MediaContext& ctx, std::string prompt, std::string model,
                                                                  std::string aspect_ratio,
                                                                  std::optional<std::vector<std::string>> input_images, Json,
                                                                  Json options) {
    // The generation metadata is not embedded by this provider.
    co_return co_await logging_failures(
        "Error generating image with OpenAI: ",
        _generate(ctx, std::move(prompt), std::move(model), std::move(aspect_ratio), std::move(input_images), std::move(options)));
}

}  // namespace vellorin::tools
