#include "tools/image_providers/wavespeed_provider.h"

#include "common.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "tools/image_providers/provider_support.h"

#include <stdexcept>

namespace vellorin::tools {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* WAVESPEED_MULTI_MODEL = "wavespeed-ai/flux-kontext-pro/multi";

Json _body(const std::string& prompt, const std::optional<std::vector<std::string>>& references, const Json& options) {
    if (references) {
        const Json* tolerance = json_at(options, {"safety_tolerance"});
        return {{"prompt", prompt},
                {"images", *references},
                {"guidance_scale", number_option(options, "guidance_scale", 3.5)},
                {"num_images", number_option(options, "num_images", 1)},
                {"safety_tolerance", tolerance && !tolerance->is_null() ? json_text(*tolerance) : std::string("2")}};
    }
    const std::string size = string_at(options, {"size"});
    return {{"enable_base64_output", false},
            {"enable_safety_checker", false},
            {"guidance_scale", number_option(options, "guidance_scale", 3.5)},
            {"num_images", number_option(options, "num_images", 1)},
            {"num_inference_steps", number_option(options, "num_inference_steps", 28)},
            {"prompt", prompt},
            {"seed", -1},
            {"size", size.empty() ? std::string("1024*1024") : size},
            {"strength", number_option(options, "strength", 0.8)}};
}

boost::asio::awaitable<ImageResult> _generate(MediaContext& ctx, WavespeedPolling polling, std::string channel, std::string prompt,
                                              std::string model, std::optional<std::vector<std::string>> input_images, Json options) {
    const ProviderSettings s = require_provider_settings(ctx, "wavespeed", true);
    if (input_images && input_images->empty()) {
        input_images.reset();
    }
    auto headers = bearer_json_headers(s.api_key);
    headers.push_back({"channel", channel});
    const std::string request_model = input_images ? std::string(WAVESPEED_MULTI_MODEL) : model;
    const Json body = _body(prompt, input_images, options);

    auto client = make_session_client();
    auto resp = co_await client.send(
        {.method = "POST", .url = strip_trailing_slashes(s.url) + "/" + request_model, .headers = headers, .body = body.dump()});
    const Json answer = parse_answer_or_discarded(resp.body);
    const Json* code = json_at(answer, {"code"});
    const std::string result_url = string_at(answer, {"data", "urls", "get"});
    // Without a result address there is nothing to poll, which is as much a refusal as a bad code.
    if (resp.status != 200 || !code || *code != 200 || result_url.empty()) {
        throw std::runtime_error("WaveSpeed API error: " + answer_text(resp.body, s.api_key));
    }

    for (int poll = 0; poll < polling.max_polls; ++poll) {
        co_await loop::sleep_for(polling.interval);
        auto polled = co_await client.send({.method = "GET", .url = result_url, .headers = headers});
        const Json result = parse_answer(polled.body, "WaveSpeed polling result");
        log::info("WaveSpeed polling result: " + answer_text(polled.body, s.api_key));
        const std::string status = string_at(result, {"data", "status"});
        const Json* outputs = json_at(result, {"data", "outputs"});
        if ((status == "succeeded" || status == "completed") && outputs && outputs->is_array() && !outputs->empty()) {
            if (!outputs->front().is_string()) {
                throw std::runtime_error("WaveSpeed generation failed: " + answer_text(polled.body, s.api_key));
            }
            co_return co_await store_provider_image(ctx, outputs->front().get<std::string>());
        }
        if (status == "failed") {
            throw std::runtime_error("WaveSpeed generation failed: " + answer_text(polled.body, s.api_key));
        }
    }
    throw std::runtime_error("WaveSpeed image generation timeout");
}

}  // namespace

std::string wavespeed_channel() {
    auto v = env_value("WAVESPEED_CHANNEL");
    return v ? *v : std::string("local_main");
}

WavespeedProvider::WavespeedProvider(WavespeedPolling polling) : polling_(polling), channel_(wavespeed_channel()) {}

boost::asio::awaitable<ImageResult> WavespeedProvider::generate(MediaContext& ctx, std::string prompt, std::string model, std::string,
                                                                std::optional<std::vector<std::string>> input_images, Json, Json options) {
    co_return co_await logging_failures(
        "Error generating image with WaveSpeed: ",
        _generate(ctx, polling_, channel_, std::move(prompt), std::move(model), std::move(input_images), std::move(options)));
}

}  // namespace vellorin::tools
