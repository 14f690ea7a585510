#pragma once
// Parsing JSON that comes from outside (request bodies, provider answers, files read back) with
// the one nesting bound of json_depth.h checked first, so no caller can forget it.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace vellorin::json_bounded {

// A text nesting deeper than json_depth::MAX_JSON_DEPTH. The message names the bound only.
struct TooDeep : std::runtime_error {
    TooDeep();
};

// The document. Throws TooDeep before parsing, or nlohmann's parse_error for text that is not JSON.
nlohmann::ordered_json parse(std::string_view text);

// The document, or a discarded value (is_discarded()) when the text is not JSON or nests too deep.
nlohmann::ordered_json parse_or_discarded(std::string_view text);

// An error message fit for a log or an answer: a parse error ends with "; last read: '...'",
// a quote of the text the parser stopped at, which may be a key or a value of the document.
// That tail is cut; any other message is returned whole.
std::string redact_parse_error(std::string_view what);

}  // namespace vellorin::json_bounded
