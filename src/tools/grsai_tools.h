#pragma once
// The Grsai tools of TOOL_MAPPING, and the small pieces their input schemas and bodies share.

#include "services/tool_service.h"
#include "tools/image_providers/image_base_provider.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vellorin::tools {

// Maps each TOOL_MAPPING row to its tool; an unknown row gives null. `ctx` and `providers` must
// outlive every tool it makes (App owns both).
services::ToolService::CloudToolFactory make_grsai_tool_factory(MediaContext& ctx, const ImageProviders& providers);

namespace grsai_tool {

using Json = nlohmann::ordered_json;

// One property of an input schema as the model sees it: type, title (from the field name),
// description, and the default when there is one.
Json field(const std::string& name, const char* type, const char* description, std::optional<Json> default_value = std::nullopt);
// A list of strings or null, default null.
Json image_list_field(const std::string& name, const char* description);
// The object schema: title, properties in order, the required field names.
Json object_schema(const char* title, Json properties, std::vector<std::string> required);

// `key` of the run configuration's `configurable` map, "" when missing or not a text.
std::string run_value(const Json& run_config, const char* key);
// The `input_images` argument: nullopt when null or missing, the texts of the list otherwise.
std::optional<std::vector<std::string>> image_names(const Json& args);

}  // namespace grsai_tool

}  // namespace vellorin::tools
