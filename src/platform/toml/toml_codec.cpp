#include "platform/toml/toml_codec.h"

#include "platform/json/json_depth.h"

#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

namespace vellorin::toml_codec {

namespace {

using Json = nlohmann::ordered_json;

Json _to_json(const toml::node& node, std::size_t depth);

// The documents made here are written and compared by recursive code, like any JSON from outside.
void _check_depth(std::size_t depth) {
    if (depth > json_depth::MAX_JSON_DEPTH) {
        throw ParseError("tables and values nest deeper than " + std::to_string(json_depth::MAX_JSON_DEPTH) + " levels");
    }
}

Json _table_to_json(const toml::table& table, std::size_t depth) {
    _check_depth(depth);
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, value] : table) {
        entries.emplace_back(&key, &value);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    Json out = Json::object();
    for (const auto& [key, value] : entries) {
        out[std::string(key->str())] = _to_json(*value, depth + 1);
    }
    return out;
}

template <class T>
std::string _stream_text(const T& value) {
    std::ostringstream s;
    s << value;
    return s.str();
}

Json _to_json(const toml::node& node, std::size_t depth) {
    switch (node.type()) {
        case toml::node_type::table: return _table_to_json(*node.as_table(), depth);
        case toml::node_type::array: {
            _check_depth(depth);
            Json out = Json::array();
            for (const auto& item : *node.as_array()) {
                out.push_back(_to_json(item, depth + 1));
            }
            return out;
        }
        case toml::node_type::string: return node.as_string()->get();
        case toml::node_type::integer: return node.as_integer()->get();
        case toml::node_type::floating_point: return node.as_floating_point()->get();
        case toml::node_type::boolean: return node.as_boolean()->get();
        case toml::node_type::date: return _stream_text(node.as_date()->get());
        case toml::node_type::time: return _stream_text(node.as_time()->get());
        case toml::node_type::date_time: return _stream_text(node.as_date_time()->get());
        default: return nullptr;
    }
}

bool _is_bare_key(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::string _quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string _key(std::string_view key) { return _is_bare_key(key) ? std::string(key) : _quote(key); }

std::string _inline_value(const Json& value);

std::string _float_text(double d) {
    if (std::isnan(d)) {
        return "nan";
    }
    if (std::isinf(d)) {
        return d < 0 ? "-inf" : "inf";
    }
    std::string text = Json(d).dump();
    if (text.find_first_of(".eE") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string _inline_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: return _quote(value.get_ref<const std::string&>());
        case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return value.dump();
        case Json::value_t::number_float: return _float_text(value.get<double>());
        case Json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value) {
                if (item.is_null()) {
                    continue;
                }
                out += first ? "" : ", ";
                out += _inline_value(item);
                first = false;
            }
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                if (v.is_null()) {
                    continue;
                }
                out += first ? " " : ", ";
                out += _key(k) + " = " + _inline_value(v);
                first = false;
            }
            return out + (first ? "}" : " }");
        }
        default: return "\"\"";
    }
}

void _write_table(std::string& out, const std::string& path, const Json& table) {
    for (const auto& [k, v] : table.items()) {
        if (!v.is_null() && !v.is_object()) {
            out += _key(k) + " = " + _inline_value(v) + "\n";
        }
    }
    for (const auto& [k, v] : table.items()) {
        if (v.is_object()) {
            const std::string child = path.empty() ? _key(k) : path + "." + _key(k);
            if (!out.empty()) {
                out += "\n";
            }
            out += "[" + child + "]\n";
            _write_table(out, child, v);
        }
    }
}

// The first key of a table header line ("[a.b]", "[[a]]", "[\"x.y\".z]"), or nullopt when the
// line is not a header. A line of a multi-line array or string can look like one; the parts it
// then splits fail to parse and are reported, which is all this reading promises.
std::optional<std::string> _header_key(std::string_view line) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string_view::npos || line[i] != '[') {
        return std::nullopt;
    }
    ++i;
    if (i < line.size() && line[i] == '[') {
        ++i;
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    std::string key;
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
        const char quote = line[i];
        std::size_t j = i + 1;
        while (j < line.size() && line[j] != quote) {
            j += quote == '"' && line[j] == '\\' ? 2 : 1;
        }
        if (j >= line.size()) {
            return std::nullopt;
        }
        key = std::string(line.substr(i, j + 1 - i));  // kept quoted: parsed below with its table
        i = j + 1;
    } else {
        const std::size_t start = i;
        while (i < line.size() && _is_bare_key(line.substr(i, 1))) {
            ++i;
        }
        if (i == start) {
            return std::nullopt;
        }
        key = std::string(line.substr(start, i - start));
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    if (i >= line.size() || (line[i] != '.' && line[i] != ']')) {
        return std::nullopt;
    }
    return key;
}

}  // namespace

PartialDocument parse_tables(std::string_view text) {
    struct Part {
        std::string key;
        std::string text;
    };
    std::vector<Part> parts(1);  // parts[0]: the lines before the first header
    std::size_t current = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(at, end - at);
        if (const auto key = _header_key(line)) {
            auto it = std::find_if(parts.begin() + 1, parts.end(), [&](const Part& p) { return p.key == *key; });
            if (it == parts.end()) {
                parts.push_back({*key, {}});
                it = parts.end() - 1;
            }
            current = static_cast<std::size_t>(it - parts.begin());
        }
        parts[current].text.append(line);
        if (line.empty() || line.back() != '\n') {
            parts[current].text += '\n';
        }
        at = end;
    }
    PartialDocument out;
    out.document = Json::object();
    for (const auto& part : parts) {
        try {
            Json tables = parse(part.text);
            for (auto& [key, value] : tables.items()) {
                if (!out.document.contains(key)) {
                    out.document[key] = std::move(value);
                }
            }
        } catch (const ParseError& e) {
            out.errors.push_back((part.key.empty() ? std::string("top-level values") : "table " + part.key) + ": " + e.what());
        }
    }
    return out;
}

Json parse(std::string_view text) {
    try {
        const toml::table table = toml::parse(text);
        return _table_to_json(table, 1);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        throw ParseError(std::string(e.description()) + " (line " + std::to_string(where.line) + ", column " +
                         std::to_string(where.column) + ")");
    }
}

std::string write(const Json& document) {
    std::string out;
    if (document.is_object()) {
        _write_table(out, "", document);
    }
    return out;
}

}  // namespace vellorin::toml_codec
