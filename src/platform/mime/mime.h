#pragma once
// The process's media types by file extension: a built-in table in the spirit of a system
// mime.types, plus the registrations made at start-up, which win over the table.

#include <optional>
#include <string>
#include <string_view>

namespace vellorin::mime {

// The media type for the extension of the last path component ("a/b.PNG" -> "image/png"),
// matched case-insensitively; nullopt for an unknown or missing extension. A leading dot alone
// ("/x/.bashrc") is not an extension. The result carries no charset parameter.
// Safe to call from any thread.
std::optional<std::string> guess_type(std::string_view path);

// Maps an extension (with or without its leading dot, any case) to a type, overriding the table
// for the rest of the process. Start-up only, on one thread: the registry is sealed by the first
// lookup and read without a lock from then on, so a registration after it is a programming error
// and throws std::logic_error.
void register_type(std::string_view ext, std::string type);

struct TypeEntry {
    std::string_view ext;  // with its leading dot, lower case
    std::string_view type;
};

// The types a UI file must be sent with regardless of the table: module scripts, style sheets
// and WebAssembly are refused by the browser engine under a wrong type. Start-up registers them
// over the table as well, so a lookup by extension agrees with the UI hosting.
inline constexpr TypeEntry UI_FORCED_TYPES[] = {
    {".js", "application/javascript"},
    {".mjs", "application/javascript"},
    {".css", "text/css"},
    {".wasm", "application/wasm"},
};

// The UI_FORCED_TYPES entry for the ending of the lower-cased path; nullopt for any other path
// (including an empty one).
std::optional<std::string> forced_content_type_for_spa_asset(std::string_view path);

// `type` with "; charset=utf-8" appended when it is a text/* type without a charset, the way a
// file response announces text files ("text/html" -> "text/html; charset=utf-8"). Other types,
// application/javascript included, come back unchanged.
std::string with_charset(std::string type);

}  // namespace vellorin::mime
