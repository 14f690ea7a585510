#pragma once
// The pure side of a workflow tool: the parameter schema a workflow's input definitions give, and
// how supplied values are filled into a copy of its API-format JSON (type coercion, fresh seeds),
// plus the text tests that pick out image references among the values. No I/O here.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellorin::tools::comfy_inputs {

using Json = nlohmann::ordered_json;

// A value the workflow cannot take (a coercion failure, a workflow without results): reported to
// render clients as "ValueError".
class WorkflowValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The record's `inputs` column: a list used as it is, JSON text parsed; anything else, or text
// that does not parse to a list, gives no definitions.
Json parse_definitions(const Json& inputs_field);

// "{Name in title case, spaces removed}InputSchema": every ASCII letter after a non-letter
// upper-cased, every other one lower-cased.
std::string schema_title(std::string_view workflow_name);

// The JSON Schema of the tool's arguments: one property per definition with a non-empty name,
// in definition order, typed by the definition's `type`; required ones without a default,
// the others nullable with `default_value` as their default.
Json build_input_schema(std::string_view workflow_name, const Json& definitions);

// The arguments the model supplied, given the validated ones: the agent framework fills an
// omitted optional parameter with its schema default, and an omitted parameter must leave the
// workflow's stored value alone, so a value equal to its default counts as not supplied.
Json supplied_arguments(const Json& args, const Json& input_schema);

enum class Expected { none, boolean, integer, decimal };

// From the node input's current value first, then from the definition's `type`.
Expected expected_type(const Json& current_value, const Json& definition);

// The value as the expected type. Throws WorkflowValueError "Invalid input type for '{param}' ->
// node {node_id}.{input}: expected {bool|int|float}, got {value as a literal}".
Json coerce_value(const Json& value, Expected expected, const std::string& param_name, const std::string& node_id,
                  const std::string& node_input_name);

// A value written the way the coercion message shows it: text in single quotes, True/False/None,
// numbers and lists as written.
std::string value_literal(const Json& value);

// Sets each supplied input (parameter name -> value) on the node input its definition names,
// coerced; definitions whose node or input is missing drop their value without notice.
void fill_workflow_inputs(Json& api_json, const Json& definitions, const Json& inputs);

// The node input names whose seed the caller supplied: those of definitions bound to an input
// whose name contains "seed" (any case) and whose parameter is among `inputs`.
std::set<std::string> supplied_seed_inputs(const Json& definitions, const Json& inputs);

// Every node input whose name contains "seed" (any case) and is not in `keep` gets `next()`,
// whatever it held (a number or a link).
void renew_seeds(Json& api_json, const std::set<std::string>& keep, const std::function<std::int64_t()>& next);

// A fresh seed: uniform over 1 to 4294967295.
std::int64_t random_seed();

// Text whose trimmed form names an image: a data URL of an image, an /api/file/ link to an image
// name, a web address whose last path segment is an image name, or any text ending in an image
// extension.
bool is_image_like(const Json& value);

// Percent-escapes decoded ("+" stays); a "%" without two hex digits after it is kept.
std::string percent_decode(std::string_view s);

// The file name after the first "/api/file/", cut at "?" and "#" and percent-decoded; nullopt
// when the text holds no "/api/file/".
std::optional<std::string> api_file_name(std::string_view text);

// The percent-decoded last segment of a web address's path ("" when the path ends in "/" or is
// empty); nullopt when the text is no http(s) address.
std::optional<std::string> web_address_file_name(std::string_view text);

// True when `name` ends with one of IMAGE_FORMATS, any case.
bool has_image_extension(std::string_view name);

// The decoded bytes of "data:{media type};base64,{data}" (case-insensitive prefix and marker,
// white space in the data allowed); nullopt when the text has another form. Throws
// WorkflowValueError when the data does not decode or holds more than `max_bytes`.
std::optional<std::string> decode_data_url(std::string_view text, std::size_t max_bytes);

}  // namespace vellorin::tools::comfy_inputs
