#include "platform/agents/tool.h"

#include <cmath>

namespace vellorin::agents {

namespace {

std::string _join_path(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

std::string _shown(const std::string& path) { return path.empty() ? std::string("arguments") : path; }

// 3.0 is an integer; beyond 2^53 a double no longer says which one.
bool _is_integral_float(const Json& value) {
    if (!value.is_number_float()) {
        return false;
    }
    const double d = value.get<double>();
    return std::isfinite(d) && std::floor(d) == d && std::fabs(d) <= 9007199254740992.0;
}

bool _has_type(const Json& value, const std::string& type) {
    if (type == "object") return value.is_object();
    if (type == "string") return value.is_string();
    if (type == "integer") return value.is_number_integer() || _is_integral_float(value);
    if (type == "number") return value.is_number();
    if (type == "boolean") return value.is_boolean();
    if (type == "array") return value.is_array();
    if (type == "null") return value.is_null();
    return true;  // a type we do not know constrains nothing
}

std::string _type_name(const Json& value) {
    if (value.is_number_integer()) return "integer";
    if (value.is_number_float()) return "number";
    return value.type_name();
}

bool _validate(const Json& schema, const Json& value, const std::string& path, Json& out, std::string& error);

bool _validate_object(const Json& schema, const Json& value, const std::string& path, Json& out, std::string& error) {
    // Properties the schema does not name are kept as they came.
    out = value;
    const auto props = schema.find("properties");
    const Json empty = Json::object();
    const Json& properties = props != schema.end() && props->is_object() ? *props : empty;
    if (const auto req = schema.find("required"); req != schema.end() && req->is_array()) {
        for (const auto& name : *req) {
            if (name.is_string() && !value.contains(name.get<std::string>())) {
                error = _join_path(path, name.get<std::string>()) + ": field required";
                return false;
            }
        }
    }
    for (const auto& [name, sub] : properties.items()) {
        const auto it = value.find(name);
        if (it == value.end()) {
            if (sub.is_object() && sub.contains("default")) {
                out[name] = sub["default"];
            }
            continue;
        }
        Json checked;
        if (!_validate(sub, *it, _join_path(path, name), checked, error)) {
            return false;
        }
        out[name] = std::move(checked);
    }
    return true;
}

bool _validate(const Json& schema, const Json& value, const std::string& path, Json& out, std::string& error) {
    if (!schema.is_object()) {
        out = value;
        return true;
    }
    if (const auto any = schema.find("anyOf"); any != schema.end() && any->is_array() && !any->empty()) {
        std::string first_error;
        for (const auto& option : *any) {
            std::string e;
            if (_validate(option, value, path, out, e)) {
                return true;
            }
            if (first_error.empty()) {
                first_error = e;
            }
        }
        error = _shown(path) + ": " + _type_name(value) + " matches none of the allowed forms (" + first_error + ")";
        return false;
    }
    if (const auto type = schema.find("type"); type != schema.end()) {
        bool ok = false;
        std::string wanted;
        if (type->is_string()) {
            ok = _has_type(value, type->get<std::string>());
            wanted = type->get<std::string>();
        } else if (type->is_array()) {
            for (const auto& t : *type) {
                if (t.is_string()) {
                    ok = ok || _has_type(value, t.get<std::string>());
                    wanted += (wanted.empty() ? "" : " or ") + t.get<std::string>();
                }
            }
        } else {
            ok = true;
        }
        if (!ok) {
            error = _shown(path) + ": expected " + wanted + ", got " + _type_name(value);
            return false;
        }
    }
    if (const auto en = schema.find("enum"); en != schema.end() && en->is_array()) {
        bool found = false;
        for (const auto& option : *en) {
            found = found || option == value;
        }
        if (!found) {
            error = _shown(path) + ": must be one of " + en->dump(-1, ' ', false, Json::error_handler_t::replace);
            return false;
        }
    }
    if (value.is_object()) {
        return _validate_object(schema, value, path, out, error);
    }
    if (value.is_array()) {
        const auto items = schema.find("items");
        out = Json::array();
        for (std::size_t i = 0; i < value.size(); ++i) {
            Json checked;
            if (items != schema.end() && !_validate(*items, value[i], path + "[" + std::to_string(i) + "]", checked, error)) {
                return false;
            }
            out.push_back(items != schema.end() ? std::move(checked) : value[i]);
        }
        return true;
    }
    // An integral number sent as 3.0 is the integer the schema asks for.
    if (_is_integral_float(value) && schema.value("type", Json()) == "integer") {
        out = static_cast<long long>(value.get<double>());
        return true;
    }
    out = value;
    return true;
}

}  // namespace

std::optional<Json> validate_arguments(const Json& schema, const Json& args, std::string& error) {
    Json out;
    if (!_validate(schema, args, "", out, error)) {
        return std::nullopt;
    }
    return out;
}

std::string tool_error_text(const std::string& what) { return "Error: " + what + "\n Please fix your mistakes."; }

}  // namespace vellorin::agents
