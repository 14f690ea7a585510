#include "tools/image_providers/volces_provider.h"

#include "platform/log/log.h"
#include "tools/image_providers/openai_images_client.h"
#include "tools/image_providers/provider_support.h"

#include <charconv>
#include <cmath>
#include <random>
#include <stdexcept>

namespace vellorin::tools {

namespace {

using Json = nlohmann::ordered_json;

constexpr double VOLCES_TARGET_PIXELS = 1048576.0;

int _positive_int(std::string_view s, std::string_view ratio) {
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v <= 0 || v > 10000) {
        throw std::runtime_error("Volces image generation failed: invalid aspect ratio '" + std::string(ratio) + "'");
    }
    return v;
}

std::string _strip_slashes(std::string s) {
    s = strip_trailing_slashes(std::move(s));
    const auto first = s.find_first_not_of('/');
    return first == std::string::npos ? "" : s.substr(first);
}

// The `url` of the answer's first `data` item.
std::string _first_image_url(const Json& answer) {
    const Json* items = json_at(answer, {"data"});
    std::string url = items && items->is_array() && !items->empty() ? string_at(items->front(), {"url"}) : "";
    if (url.empty()) {
        throw std::runtime_error("Volces image generation failed: No valid image data in response");
    }
    return url;
}

int _seed() {
    std::random_device rd;
    return std::uniform_int_distribution<int>(1, 9999)(rd);
}

boost::asio::awaitable<std::string> _image_to_image(const ProviderSettings& s, const std::string& model, const std::string& prompt,
                                                    const std::string& reference) {
    const Json body = {{"model", model},     {"prompt", prompt}, {"image", reference},    {"response_format", "url"},
                       {"size", "adaptive"}, {"seed", _seed()},  {"guidance_scale", 5.5}, {"watermark", false}};
    auto client = make_session_client();
    auto resp = co_await client.send({.method = "POST",
                                      .url = _strip_slashes(s.url) + "/images/generations",
                                      .headers = bearer_json_headers(s.api_key),
                                      .body = body.dump()});
    if (resp.status != 200) {
        throw std::runtime_error("Volces task creation failed: " + masked(creation_failure_reason(resp.status, resp.body), s.api_key));
    }
    std::string url = _first_image_url(parse_answer(resp.body, "Volces response"));
    log::info("👇SeedEdit Url: " + url);
    co_return url;
}

boost::asio::awaitable<std::string> _text_to_image(const ProviderSettings& s, const std::string& model, const std::string& prompt,
                                                   const std::string& size) {
    OpenAIImagesClient client(s.url, s.api_key);
    co_return _first_image_url(co_await client.generate({{"model", model}, {"prompt", prompt}, {"size", size}, {"watermark", false}}));
}

boost::asio::awaitable<ImageResult> _generate(MediaContext& ctx, std::string prompt, std::string model, std::string aspect_ratio,
                                              std::optional<std::vector<std::string>> input_images, Json options) {
    model = remove_all(std::move(model), "volces/");
    const ProviderSettings s = require_provider_settings(ctx, "volces", true);
    const auto [width, height] = volces_size_for_aspect_ratio(aspect_ratio);
    std::string url;
    if (input_images && !input_images->empty()) {
        url = co_await _image_to_image(s, model, prompt, input_images->front());
    } else {
        std::string size = string_at(options, {"size"});
        if (size.empty()) {
            size = std::to_string(width) + "x" + std::to_string(height);
        }
        url = co_await _text_to_image(s, model, prompt, size);
    }
    co_return co_await store_provider_image(ctx, std::move(url));
}

}  // namespace

std::pair<int, int> volces_size_for_aspect_ratio(std::string_view aspect_ratio) {
    const auto colon = aspect_ratio.find(':');
    if (colon == std::string_view::npos) {
        throw std::runtime_error("Volces image generation failed: invalid aspect ratio '" + std::string(aspect_ratio) + "'");
    }
    const int w = _positive_int(aspect_ratio.substr(0, colon), aspect_ratio);
    const int h = _positive_int(aspect_ratio.substr(colon + 1), aspect_ratio);
    const double factor = std::sqrt(VOLCES_TARGET_PIXELS / (double(w) * double(h)));
    return {int(std::floor(factor * w / 64)) * 64, int(std::floor(factor * h / 64)) * 64};
}

boost::asio::awaitable<ImageResult> VolcesProvider::generate(MediaContext& ctx, std::string prompt, std::string model,
                                                             std::string aspect_ratio, std::optional<std::vector<std::string>> input_images,
                                                             Json, Json options) {
    co_return co_await logging_failures(
        "Error generating image with Volces: ",
        _generate(ctx, std::move(prompt), std::move(model), std::move(aspect_ratio), std::move(input_images), std::move(options)));
}

}  // namespace vellorin::tools
