#include "tools/generate_image_by_nano_banana_grsai.h"

#include "tools/grsai_tools.h"
#include "tools/utils/image_generation_core.h"

namespace vellorin::tools {

namespace {

using grsai_tool::Json;

constexpr const char* NAME = "generate_image_by_nano_banana_grsai";
constexpr const char* MODEL = "grsai/nano-banana-fast";
constexpr const char* DESCRIPTION = "Generate an image via Grsai nano-banana draw API (submit + poll).";

Json _schema() {
    using namespace grsai_tool;
    Json props = Json::object();
    props["prompt"] = field("prompt", "string", "Required. The prompt for image generation. Describe what you want to see in the image.");
    props["aspect_ratio"] =
        field("aspect_ratio", "string", "Optional. Aspect ratio of the image: auto, 1:1, 16:9, 4:3, 3:4, 9:16.", "auto");
    props["image_size"] = field("image_size", "string", "Optional. Image size for Grsai nano-banana, e.g. 1K.", "1K");
    props["input_images"] =
        image_list_field("input_images", "Optional. Reference images (file_id list). Will be passed to Grsai as urls after processing.");
    return object_schema("GenerateImageByNanoBananaGrsaiInputSchema", std::move(props), {"prompt"});
}

// The pipeline hands a provider no named options, so the tool's image size rides on a provider
// that adds it to every call it forwards.
class _WithOptions : public ImageProviderBase {
public:
    _WithOptions(ImageProviderBase& inner, Json options) : inner_(inner), options_(std::move(options)) {}

    boost::asio::awaitable<ImageResult> generate(MediaContext& ctx, std::string prompt, std::string model, std::string aspect_ratio,
                                                 std::optional<std::vector<std::string>> input_images, Json metadata,
                                                 Json options) override {
        Json merged = options.is_object() ? std::move(options) : Json::object();
        for (const auto& [k, v] : options_.items()) {
            merged[k] = v;
        }
        return inner_.generate(ctx, std::move(prompt), std::move(model), std::move(aspect_ratio), std::move(input_images),
                               std::move(metadata), std::move(merged));
    }

private:
    ImageProviderBase& inner_;
    Json options_;
};

boost::asio::awaitable<std::string> _run(MediaContext& ctx, const ImageProviders& providers, Json args, Json run_config) {
    std::string canvas_id = grsai_tool::run_value(run_config, "canvas_id");
    std::string session_id = grsai_tool::run_value(run_config, "session_id");
    std::string prompt = args.value("prompt", "");
    std::string aspect_ratio = args.value("aspect_ratio", "auto");
    auto names = grsai_tool::image_names(args);
    auto grsai = providers.find("grsai");
    if (grsai == providers.end() || !grsai->second) {
        // The pipeline reports the missing provider in its own words.
        co_return co_await generate_image_with_provider(ctx, providers, canvas_id, session_id, "grsai", MODEL, prompt, aspect_ratio,
                                                        std::move(names));
    }
    Json options = Json::object();
    auto size = args.find("image_size");
    if (size != args.end() && size->is_string() && !size->get<std::string>().empty()) {
        options["imageSize"] = *size;
    }
    ImageProviders with_size;
    with_size.emplace("grsai", std::make_unique<_WithOptions>(*grsai->second, std::move(options)));
    co_return co_await generate_image_with_provider(ctx, with_size, canvas_id, session_id, "grsai", MODEL, prompt, aspect_ratio,
                                                    std::move(names));
}

}  // namespace

services::ToolFunctionPtr make_generate_image_by_nano_banana_grsai_tool(MediaContext& ctx, const ImageProviders& providers) {
    auto f = std::make_shared<services::ToolFunction>();
    f->name = NAME;
    f->description = DESCRIPTION;
    f->input_schema = _schema();
    f->body = [&ctx, &providers](Json args, Json run_config, std::string) {
        return _run(ctx, providers, std::move(args), std::move(run_config));
    };
    return f;
}

}  // namespace vellorin::tools
