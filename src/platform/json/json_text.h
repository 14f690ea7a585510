#pragma once
// Writing JSON text directly, for answers too large or too frequent to build as documents first.
// The output matches the wire form of http::dump_json: compact, UTF-8 kept as is, control
// characters escaped, invalid UTF-8 replaced by U+FFFD.

#include "platform/text/text.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellorin::json_text {

// The wire form replaces the `plausible` span of a broken sequence by one U+FFFD.
using text::utf8_sequence_length;

// Appends `text` as a JSON string literal, quotes included.
void append_string(std::string& out, std::string_view text);

// A JSON string literal, or null when there is no text.
void append_optional_string(std::string& out, const std::optional<std::string>& text);

}  // namespace vellorin::json_text
