#include "tools/generate_image_by_gpt_image_1_grsai.h"

#include "tools/grsai_tools.h"
#include "tools/utils/image_generation_core.h"

namespace vellorin::tools {

namespace {

using grsai_tool::Json;

constexpr const char* NAME = "generate_image_by_gpt_image_1_grsai";
constexpr const char* MODEL = "grsai/gpt-image-1.5";

constexpr const char* DESCRIPTION =
    "Generate an image by gpt image model using text prompt or optionally pass images for reference or for editing. Use this model if "
    "you need to use multiple input images as reference. Supports multiple providers with automatic fallback.";

Json _schema() {
    using namespace grsai_tool;
    Json props = Json::object();
    props["prompt"] = field("prompt", "string",
                            "Required. The prompt for image generation. If you want to edit an image, please describe what you want to "
                            "edit in the prompt.");
    props["aspect_ratio"] = field("aspect_ratio", "string",
                                  "Required. Aspect ratio of the image, only these values are allowed: 1:1, 16:9, 4:3, 3:4, 9:16. Choose "
                                  "the best fitting aspect ratio according to the prompt. Best ratio for posters is 3:4");
    props["input_images"] = image_list_field(
        "input_images",
        "Optional; One or multiple images to use as reference. Pass a list of image_id here, e.g. ['im_jurheut7.png', "
        "'im_hfuiut78.png']. Best for image editing cases like: Editing specific parts of the image, Removing specific objects, "
        "Maintaining visual elements across scenes (character/object consistency), Generating new content in the style of the "
        "reference (style transfer), etc.");
    return object_schema("GenerateImageByGptImage1InputSchema", std::move(props), {"prompt", "aspect_ratio"});
}

}  // namespace

services::ToolFunctionPtr make_generate_image_by_gpt_image_1_grsai_tool(MediaContext& ctx, const ImageProviders& providers) {
    auto f = std::make_shared<services::ToolFunction>();
    f->name = NAME;
    f->description = DESCRIPTION;
    f->input_schema = _schema();
    f->body = [&ctx, &providers](Json args, Json run_config, std::string) -> boost::asio::awaitable<std::string> {
        return generate_image_with_provider(ctx, providers, grsai_tool::run_value(run_config, "canvas_id"),
                                            grsai_tool::run_value(run_config, "session_id"), "grsai", MODEL, args.value("prompt", ""),
                                            args.value("aspect_ratio", "1:1"), grsai_tool::image_names(args));
    };
    return f;
}

}  // namespace vellorin::tools
