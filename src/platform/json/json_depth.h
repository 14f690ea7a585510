#pragma once
// The one nesting bound for JSON that comes from outside (request bodies, realtime events,
// provider answers, files read back). nlohmann's parser is iterative, but dump(), comparison and
// our validators recurse, so a deeply nested document would overflow the stack later; documents
// are checked against the bound before they are parsed.

#include <cstddef>
#include <string_view>

namespace vellorin::json_depth {

// Far beyond any document the system exchanges (canvas documents nest about ten deep), and
// shallow enough for the recursive walkers on any thread's stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// True when no array or object in `text` opens more than `limit` levels deep. Brackets inside
// strings do not count. Works on any text, valid JSON or not, in one pass without recursion.
bool within(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

}  // namespace vellorin::json_depth
