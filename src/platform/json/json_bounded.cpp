#include "platform/json/json_bounded.h"

#include "platform/json/json_depth.h"

#include <string>

namespace vellorin::json_bounded {

TooDeep::TooDeep() : std::runtime_error("JSON nesting is deeper than " + std::to_string(json_depth::MAX_JSON_DEPTH) + " levels") {}

nlohmann::ordered_json parse(std::string_view text) {
    if (!json_depth::within(text)) {
        throw TooDeep();
    }
    return nlohmann::ordered_json::parse(text);
}

nlohmann::ordered_json parse_or_discarded(std::string_view text) {
    if (!json_depth::within(text)) {
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    }
    return nlohmann::ordered_json::parse(text, nullptr, false);
}

std::string redact_parse_error(std::string_view what) { return std::string(what.substr(0, what.find("; last read"))); }

}  // namespace vellorin::json_bounded
