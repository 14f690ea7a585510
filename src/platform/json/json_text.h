#pragma once
// Writing JSON text directly, for answers too large or too frequent to build as documents first.
// The output matches the wire form of http::dump_json: compact, UTF-8 kept as is, control
// characters escaped, invalid UTF-8 replaced by U+FFFD.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellorin::json_text {

// The length of the UTF-8 sequence at `at` when it is whole and valid (RFC 3629: no overlongs, no
// surrogates, at most U+10FFFF), else 0; then `plausible` (when given) receives how many of its
// bytes still fitted, the span the wire form replaces by one U+FFFD.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at, std::size_t* plausible = nullptr);

// Appends `text` as a JSON string literal, quotes included.
void append_string(std::string& out, std::string_view text);

// A JSON string literal, or null when there is no text.
void append_optional_string(std::string& out, const std::optional<std::string>& text);

}  // namespace vellorin::json_text
