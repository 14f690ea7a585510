#include "tools/image_providers/replicate_provider.h"

#include "common.h"
#include "platform/log/log.h"
#include "tools/image_providers/provider_support.h"

#include <stdexcept>
#include <utility>

namespace vellorin::tools {

namespace {

using Json = nlohmann::ordered_json;

bool _empty_output(const Json* output) {
    return !output || output->is_null() || (output->is_string() && output->get_ref<const std::string&>().empty()) ||
           ((output->is_array() || output->is_object()) && output->empty());
}

boost::asio::awaitable<ImageResult> _generate(MediaContext& ctx, std::string api_base, std::string prompt, std::string model,
                                              std::string aspect_ratio, std::optional<std::vector<std::string>> input_images) {
    const ProviderSettings s = require_provider_settings(ctx, "replicate", false);
    const std::string url = api_base + "/v1/models/" + model + "/predictions";
    auto headers = bearer_json_headers(s.api_key);
    headers.push_back({"Prefer", "wait"});
    Json input = {{"prompt", prompt}, {"aspect_ratio", aspect_ratio}};
    if (input_images && !input_images->empty()) {
        if (input_images->size() > 1) {
            log::info("Warning: Replicate format only supports single image input. Using first image.");
        }
        input["input_image"] = input_images->front();
    }

    log::info("🦄 Replicate API request: " + url);
    log::info("🦄 Replicate prompt: " + prompt);
    auto client = make_session_client();
    auto resp = co_await client.send({.method = "POST", .url = url, .headers = std::move(headers), .body = Json{{"input", input}}.dump()});
    // The answer is read whatever its status: a refusal carries its reason in `detail`.
    const Json answer = parse_answer(resp.body, "Replicate API response");
    log::info("🦄 Replicate API response " + answer_text(resp.body, s.api_key));

    const Json* output = json_at(answer, {"output"});
    if (_empty_output(output)) {
        const Json* detail_value = json_at(answer, {"detail"});
        const std::string detail = detail_value && !detail_value->is_null() ? masked(json_text(*detail_value), s.api_key) : "";
        throw std::runtime_error("Replicate image generation failed: " + (detail.empty() ? std::string("no output url found") : detail));
    }
    if (!output->is_string()) {
        throw std::runtime_error("Replicate image generation failed: output is not a single image url: " +
                                 masked(json_text(*output), s.api_key));
    }
    const std::string image_id = generate_image_id();
    log::info("🦄 image generation image_id " + image_id);
    co_return co_await store_provider_image(ctx, output->get<std::string>(), false, image_id);
}

}  // namespace

ReplicateImageProvider::ReplicateImageProvider(std::string api_base) : api_base_(strip_trailing_slashes(std::move(api_base))) {}

boost::asio::awaitable<ImageResult> ReplicateImageProvider::generate(MediaContext& ctx, std::string prompt, std::string model,
                                                                     std::string aspect_ratio,
                                                                     std::optional<std::vector<std::string>> input_images, Json, Json) {
    co_return co_await logging_failures(
        "Error generating image with Replicate: ",
        _generate(ctx, api_base_, std::move(prompt), std::move(model), std::move(aspect_ratio), std::move(input_images)));
}

}  // namespace vellorin::tools
