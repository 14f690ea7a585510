#pragma once
// The small text helpers every layer needs, in one copy: blank trimming, ASCII case, and cutting
// UTF-8 text to a number of characters without splitting a sequence.

#include <cstddef>
#include <string>
#include <string_view>

namespace vellorin::text {

// Without leading and trailing ASCII white space (space, tab, line feed, carriage return, form
// feed, vertical tab).
std::string_view trim(std::string_view s);

// Without leading and trailing spaces and tabs only: the optional white space of HTTP fields and
// MIME part headers, where any other control byte is content to keep.
std::string_view trim_ows(std::string_view s);

// ASCII letters lower-cased; every other byte unchanged (no locale).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Equal when compared with ASCII letters folded; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b);

// True when `s` begins with `prefix`, ASCII letters folded.
bool istarts_with(std::string_view s, std::string_view prefix);

// The length of the UTF-8 sequence at `at`: 1 for an ASCII byte; for a longer one its length when
// it is whole and valid (RFC 3629: no overlongs, no surrogates, at most U+10FFFF), else 0, and then
// `plausible` (when given) receives how many of its bytes still fitted, the span that stands for
// one broken character.
std::size_t utf8_sequence_length(std::string_view s, std::size_t at, std::size_t* plausible = nullptr);

// The first `max_chars` characters of `s`. A whole, valid UTF-8 sequence (RFC 3629) is one
// character; every byte that does not begin one counts as a character of its own, so malformed
// text is cut at a byte boundary and never grows past `max_chars` bytes per character.
std::string_view utf8_prefix(std::string_view s, std::size_t max_chars);

}  // namespace vellorin::text
