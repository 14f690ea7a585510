#include "tools/comfy_workflow_inputs.h"

#include "models/config_model.h"
#include "platform/http/query.h"
#include "platform/json/json_bounded.h"
#include "platform/text/base64.h"
#include "platform/text/text.h"
#include "tools/grsai_tools.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace vellorin::tools::comfy_inputs {

namespace {

bool _is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool _contains_seed(std::string_view key) { return text::ascii_lower(key).find("seed") != std::string::npos; }

// The text of `key` when it is a non-empty string.
std::optional<std::string> _text_of(const Json& obj, const char* key) {
    if (!obj.is_object()) {
        return std::nullopt;
    }
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

bool _has_input(const Json& inputs, const std::string& name) { return inputs.is_object() && inputs.contains(name); }

// "number" reads as an integer when the default is one; for the schema a true/false default
// counts too (a boolean is an integer to the model's schema), for the coercion it does not.
bool _integer_default(const Json& definition, bool booleans_count) {
    auto it = definition.find("default_value");
    if (it == definition.end()) {
        return false;
    }
    return it->is_number_integer() || (booleans_count && it->is_boolean());
}

const char* _schema_type(const Json& definition) {
    auto type = _text_of(definition, "type");
    if (type == "number") {
        return _integer_default(definition, true) ? "integer" : "number";
    }
    if (type == "boolean" || type == "bool") {
        return "boolean";
    }
    return "string";
}

const char* _expected_name(Expected e) {
    switch (e) {
        case Expected::boolean: return "bool";
        case Expected::integer: return "int";
        case Expected::decimal: return "float";
        case Expected::none: break;
    }
    return "";
}

// A decimal number the way float() reads one: surrounding blanks, a sign, exponents, "inf",
// "infinity" and "nan" in any case; hexadecimal forms are not numbers here.
std::optional<double> _read_decimal(std::string_view s) {
    std::string t(text::trim(s));
    if (t.empty() || text::ascii_lower(t).find('x') != std::string::npos) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) {
        return std::nullopt;
    }
    // An overflow reads as the infinity float() would give; an underflow as the tiny value.
    return d;
}

// An integer the way int() reads one: blanks, an optional sign, digits.
std::optional<std::int64_t> _read_integer(std::string_view s) {
    std::string_view t = text::trim(s);
    std::size_t i = 0;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        i = 1;
    }
    if (i == t.size()) {
        return std::nullopt;
    }
    for (std::size_t k = i; k < t.size(); ++k) {
        if (t[k] < '0' || t[k] > '9') {
            return std::nullopt;
        }
    }
    std::string digits(t);
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(digits.c_str(), &end, 10);
    if (errno == ERANGE) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

// A whole decimal within the range an integer holds.
std::optional<std::int64_t> _whole(double d) {
    if (!std::isfinite(d) || std::floor(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
}

std::optional<Json> _coerce(const Json& value, Expected expected) {
    switch (expected) {
        case Expected::none: return value;
        case Expected::boolean:
            if (value.is_boolean()) {
                return value;
            }
            if (value.is_number()) {
                return value.get<double>() != 0.0;
            }
            if (value.is_string()) {
                const std::string t = text::ascii_lower(text::trim(value.get_ref<const std::string&>()));
                if (t == "true" || t == "1" || t == "yes" || t == "y" || t == "on") {
                    return true;
                }
                if (t == "false" || t == "0" || t == "no" || t == "n" || t == "off") {
                    return false;
                }
            }
            return std::nullopt;
        case Expected::integer:
            if (value.is_number_integer()) {
                return value;
            }
            if (value.is_number_float()) {
                if (auto w = _whole(value.get<double>())) {
                    return *w;
                }
                return std::nullopt;
            }
            if (value.is_string()) {
                const std::string t(text::trim(value.get_ref<const std::string&>()));
                if (t.empty()) {
                    return std::nullopt;
                }
                if (t.find('.') != std::string::npos || text::ascii_lower(t).find('e') != std::string::npos) {
                    if (auto d = _read_decimal(t)) {
                        if (auto w = _whole(*d)) {
                            return *w;
                        }
                    }
                    return std::nullopt;
                }
                if (auto i = _read_integer(t)) {
                    return *i;
                }
            }
            return std::nullopt;
        case Expected::decimal:
            if (value.is_number()) {
                return value.get<double>();
            }
            if (value.is_string()) {
                if (auto d = _read_decimal(value.get_ref<const std::string&>())) {
                    return *d;
                }
            }
            return std::nullopt;
    }
    return std::nullopt;
}

std::string _quoted(const std::string& s) {
    const char quote = s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
    std::string out(1, quote);
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == quote) {
                    out += '\\';
                }
                out += c;
        }
    }
    out += quote;
    return out;
}

}  // namespace

Json parse_definitions(const Json& inputs_field) {
    if (inputs_field.is_array()) {
        return inputs_field;
    }
    if (inputs_field.is_string()) {
        try {
            Json parsed = json_bounded::parse(inputs_field.get_ref<const std::string&>());
            if (parsed.is_array()) {
                return parsed;
            }
        } catch (const std::exception&) {
            // Unreadable definitions give a tool without parameters, as an empty list would.
        }
    }
    return Json::array();
}

std::string schema_title(std::string_view workflow_name) {
    std::string out;
    bool after_letter = false;
    for (char c : workflow_name) {
        if (c == ' ') {
            after_letter = false;
            continue;
        }
        if (_is_ascii_letter(c)) {
            const bool upper = c >= 'A' && c <= 'Z';
            out += static_cast<char>(after_letter ? (upper ? c + 32 : c) : (upper ? c : c - 32));
            after_letter = true;
        } else {
            out += c;
            after_letter = false;
        }
    }
    return out + "InputSchema";
}

Json build_input_schema(std::string_view workflow_name, const Json& definitions) {
    Json properties = Json::object();
    std::vector<std::string> required;
    for (const auto& def : definitions) {
        auto name = _text_of(def, "name");
        if (!name) {
            continue;
        }
        const char* type = _schema_type(def);
        const std::string described =
            def.contains("description") && def["description"].is_string() ? def["description"].get<std::string>() : std::string();
        if (def.value("required", false) == true) {
            properties[*name] = grsai_tool::field(*name, type, ("Required. " + described).c_str());
            if (std::find(required.begin(), required.end(), *name) == required.end()) {
                required.push_back(*name);
            }
            continue;
        }
        const Json shaped = grsai_tool::field(*name, type, "");
        Json p = Json::object();
        p["anyOf"] = Json::array({Json{{"type", type}}, Json{{"type", "null"}}});
        p["default"] = def.contains("default_value") ? def["default_value"] : Json();
        p["title"] = shaped["title"];
        p["description"] = "Optional. " + described;
        properties[*name] = std::move(p);
    }
    const std::string title = schema_title(workflow_name);
    return grsai_tool::object_schema(title.c_str(), std::move(properties), std::move(required));
}

Json supplied_arguments(const Json& args, const Json& input_schema) {
    Json out = Json::object();
    if (!args.is_object()) {
        return out;
    }
    const Json none = Json::object();
    const Json& props = input_schema.is_object() && input_schema.contains("properties") ? input_schema["properties"] : none;
    for (const auto& [name, value] : args.items()) {
        auto p = props.find(name);
        if (p != props.end() && p->is_object() && p->contains("default") && (*p)["default"] == value) {
            continue;
        }
        out[name] = value;
    }
    return out;
}

Expected expected_type(const Json& current_value, const Json& definition) {
    if (current_value.is_boolean()) {
        return Expected::boolean;
    }
    if (current_value.is_number_integer()) {
        return Expected::integer;
    }
    if (current_value.is_number_float()) {
        return Expected::decimal;
    }
    auto type = _text_of(definition, "type");
    const std::string lowered = type ? text::ascii_lower(*type) : std::string();
    if (lowered == "boolean" || lowered == "bool") {
        return Expected::boolean;
    }
    if (lowered == "number") {
        return _integer_default(definition, false) ? Expected::integer : Expected::decimal;
    }
    return Expected::none;
}

std::string value_literal(const Json& value) {
    if (value.is_string()) {
        return _quoted(value.get<std::string>());
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "True" : "False";
    }
    if (value.is_null()) {
        return "None";
    }
    if (value.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            out += (i ? ", " : "") + value_literal(value[i]);
        }
        return out + "]";
    }
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, v] : value.items()) {
            out += (first ? "" : ", ") + _quoted(k) + ": " + value_literal(v);
            first = false;
        }
        return out + "}";
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json coerce_value(const Json& value, Expected expected, const std::string& param_name, const std::string& node_id,
                  const std::string& node_input_name) {
    if (auto v = _coerce(value, expected)) {
        return *v;
    }
    throw WorkflowValueError("Invalid input type for '" + param_name + "' -> node " + node_id + "." + node_input_name + ": expected " +
                             _expected_name(expected) + ", got " + value_literal(value));
}

void fill_workflow_inputs(Json& api_json, const Json& definitions, const Json& inputs) {
    for (const auto& def : definitions) {
        auto name = _text_of(def, "name");
        auto node_id = _text_of(def, "node_id");
        auto input_name = _text_of(def, "node_input_name");
        if (!name || !node_id || !input_name || !_has_input(inputs, *name)) {
            continue;
        }
        auto node = api_json.find(*node_id);
        if (node == api_json.end() || !node->is_object()) {
            continue;
        }
        auto node_inputs = node->find("inputs");
        if (node_inputs == node->end() || !node_inputs->is_object()) {
            continue;
        }
        auto slot = node_inputs->find(*input_name);
        if (slot == node_inputs->end()) {
            continue;
        }
        *slot = coerce_value(inputs[*name], expected_type(*slot, def), *name, *node_id, *input_name);
    }
}

std::set<std::string> supplied_seed_inputs(const Json& definitions, const Json& inputs) {
    std::set<std::string> keep;
    for (const auto& def : definitions) {
        auto name = _text_of(def, "name");
        auto input_name = _text_of(def, "node_input_name");
        if (name && input_name && _contains_seed(*input_name) && _has_input(inputs, *name)) {
            keep.insert(*input_name);
        }
    }
    return keep;
}

void renew_seeds(Json& api_json, const std::set<std::string>& keep, const std::function<std::int64_t()>& next) {
    if (!api_json.is_object()) {
        return;
    }
    for (auto& [node_id, node] : api_json.items()) {
        if (!node.is_object() || !node.contains("inputs") || !node["inputs"].is_object()) {
            continue;
        }
        for (auto& [key, value] : node["inputs"].items()) {
            if (_contains_seed(key) && !keep.contains(key)) {
                value = next();
            }
        }
    }
}

std::int64_t random_seed() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::int64_t> pick(1, 4294967295LL);
    return pick(rng);
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = http::hex_digit(s[i + 1]);
            const int lo = http::hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::optional<std::string> api_file_name(std::string_view text) {
    constexpr std::string_view MARK = "/api/file/";
    const auto at = text.find(MARK);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(at + MARK.size());
    rest = rest.substr(0, rest.find('?'));
    rest = rest.substr(0, rest.find('#'));
    return percent_decode(rest);
}

std::optional<std::string> web_address_file_name(std::string_view text) {
    std::size_t scheme = 0;
    if (text::istarts_with(text, "http://")) {
        scheme = 7;
    } else if (text::istarts_with(text, "https://")) {
        scheme = 8;
    } else {
        return std::nullopt;
    }
    std::string_view rest = text.substr(scheme);
    const auto path_at = rest.find_first_of("/?#");
    if (path_at == std::string_view::npos || rest[path_at] != '/') {
        return std::string();
    }
    std::string_view path = rest.substr(path_at);
    path = path.substr(0, path.find_first_of("?#"));
    return percent_decode(path.substr(path.rfind('/') + 1));
}

bool has_image_extension(std::string_view name) {
    const std::string lowered = text::ascii_lower(name);
    for (auto ext : models::IMAGE_FORMATS) {
        if (lowered.ends_with(ext)) {
            return true;
        }
    }
    return false;
}

bool is_image_like(const Json& value) {
    if (!value.is_string()) {
        return false;
    }
    const std::string_view t = text::trim(value.get_ref<const std::string&>());
    if (t.empty()) {
        return false;
    }
    if (text::istarts_with(t, "data:image/")) {
        return true;
    }
    if (auto name = api_file_name(t); name && !name->empty()) {
        return has_image_extension(*name);
    }
    if (auto name = web_address_file_name(t)) {
        if (has_image_extension(*name) || t.find("/api/file/") != std::string_view::npos) {
            return true;
        }
    }
    return has_image_extension(t);
}

std::optional<std::string> decode_data_url(std::string_view text, std::size_t max_bytes) {
    const std::string_view t = text::trim(text);
    if (!text::istarts_with(t, "data:")) {
        return std::nullopt;
    }
    // The media type holds no ";", so the first one must begin the marker. Found without a
    // lower-cased copy: the text may run to many megabytes.
    const auto marker = t.find(';');
    if (marker == std::string_view::npos || marker == 5 || !text::istarts_with(t.substr(marker), ";base64,")) {
        return std::nullopt;
    }
    for (char c : t.substr(5, marker - 5)) {
        if (!(_is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '+' || c == '/')) {
            return std::nullopt;
        }
    }
    const std::string_view data = t.substr(marker + 8);
    if (data.empty()) {
        return std::nullopt;
    }
    std::string compact;
    compact.reserve(data.size());
    for (char c : data) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            continue;
        }
        if (!(_is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=')) {
            return std::nullopt;
        }
        compact += c;
    }
    // Checked before decoding as well, so an oversized one costs no second copy.
    const auto too_large = [max_bytes] {
        return WorkflowValueError("The data URL holds more than " + std::to_string(max_bytes) + " bytes");
    };
    if (compact.size() / 4 * 3 > max_bytes + 2) {
        throw too_large();
    }
    auto bytes = text::decode_base64(compact);
    if (!bytes) {
        throw WorkflowValueError("Invalid base64 data in data URL");
    }
    if (bytes->size() > max_bytes) {
        throw too_large();
    }
    return bytes;
}

}  // namespace vellorin::tools::comfy_inputs
