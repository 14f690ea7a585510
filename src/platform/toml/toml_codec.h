#pragma once
// TOML to JSON and back, keeping key order: the parser behind this sorts keys, so reading restores
// the order of the file from source positions, and writing walks the JSON in its own order.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellorin::toml_codec {

struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Tables become objects in file order; dates and times become their TOML text. Throws ParseError
// whose message names the problem and its line and column but never quotes the document, which
// may hold keys.
nlohmann::ordered_json parse(std::string_view text);

// A document read table by table, for a file that does not parse whole.
struct PartialDocument {
    nlohmann::ordered_json document;  // the top-level tables (and plain values) that parsed
    std::vector<std::string> errors;  // one line per part that did not, in the style of ParseError
};

// Cuts the text at each top-level table header and parses every top-level table (with all its
// sub-tables, wherever they appear) on its own, so one bad table does not cost the others. The
// lines before the first header form one more part. Tables keep the order of their first header.
PartialDocument parse_tables(std::string_view text);

// Writes an object as a TOML document. Within a table its plain values come first, then its
// sub-tables, each group in the object's order (TOML allows no value after a sub-table header).
// Nulls are left out: TOML has no null.
std::string write(const nlohmann::ordered_json& document);

}  // namespace vellorin::toml_codec
