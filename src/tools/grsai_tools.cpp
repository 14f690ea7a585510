#include "tools/grsai_tools.h"

#include "tools/generate_image_by_gpt_image_1_grsai.h"
#include "tools/generate_image_by_nano_banana_grsai.h"
#include "tools/generate_video_by_sora2_grsai.h"

#include <cctype>

namespace vellorin::tools {

namespace grsai_tool {

namespace {

// "input_images" is shown as "Input Images", the way the schema titles of the other tools read.
std::string _title(const std::string& name) {
    std::string out;
    bool start = true;
    for (char c : name) {
        if (c == '_') {
            out += ' ';
            start = true;
        } else {
            out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            start = false;
        }
    }
    return out;
}

}  // namespace

Json field(const std::string& name, const char* type, const char* description, std::optional<Json> default_value) {
    Json f = {{"type", type}};
    if (default_value) {
        f["default"] = *default_value;
    }
    f["title"] = _title(name);
    f["description"] = description;
    return f;
}

Json image_list_field(const std::string& name, const char* description) {
    return {{"anyOf", {{{"type", "array"}, {"items", {{"type", "string"}}}}, {{"type", "null"}}}},
            {"default", nullptr},
            {"title", _title(name)},
            {"description", description}};
}

Json object_schema(const char* title, Json properties, std::vector<std::string> required) {
    Json s = {{"type", "object"}, {"title", title}, {"properties", std::move(properties)}};
    if (!required.empty()) {
        s["required"] = std::move(required);
    }
    return s;
}

std::string run_value(const Json& run_config, const char* key) {
    if (!run_config.is_object()) {
        return "";
    }
    auto c = run_config.find("configurable");
    if (c == run_config.end() || !c->is_object()) {
        return "";
    }
    auto v = c->find(key);
    return v != c->end() && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::vector<std::string>> image_names(const Json& args) {
    auto it = args.find("input_images");
    if (it == args.end() || !it->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& n : *it) {
        if (n.is_string()) {
            names.push_back(n.get<std::string>());
        }
    }
    return names;
}

}  // namespace grsai_tool

services::ToolService::CloudToolFactory make_grsai_tool_factory(MediaContext& ctx, const ImageProviders& providers) {
    return [&ctx, &providers](const services::ToolMappingRow& row) -> services::ToolFunctionPtr {
        if (row.id == "generate_image_by_gpt_image_1_grsai") {
            return make_generate_image_by_gpt_image_1_grsai_tool(ctx, providers);
        }
        if (row.id == "generate_image_by_nano_banana_grsai") {
            return make_generate_image_by_nano_banana_grsai_tool(ctx, providers);
        }
        if (row.id == "generate_video_by_sora2_grsai") {
            return make_generate_video_by_sora2_grsai_tool(ctx);
        }
        return nullptr;
    };
}

}  // namespace vellorin::tools
