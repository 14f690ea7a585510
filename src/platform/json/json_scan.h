#pragma once
// A validating JSON scanner that builds no document: it checks that a text is one JSON value
// (RFC 8259; strings must be valid UTF-8, surrogate escapes paired) and can report the raw text
// of a top-level object's members. Large documents that the server only stores and hands back
// (canvas documents of several MiB) pass through it instead of a parse and a re-serialisation.
// Accepts exactly what nlohmann::json::accept accepts. No recursion, so nesting depth is bounded
// only by memory.

#include <optional>
#include <string_view>
#include <vector>

namespace vellorin::json_scan {

bool is_valid(std::string_view text);

struct Member {
    std::string_view key;    // the key's JSON string literal, quotes included, escapes as written
    std::string_view value;  // the value's text, exactly as written
};

// The members of the object `text` holds, in order; nullopt when `text` is not valid JSON or
// not an object.
std::optional<std::vector<Member>> object_members(std::string_view text);

}  // namespace vellorin::json_scan
