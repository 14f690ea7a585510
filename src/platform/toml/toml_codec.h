#pragma once
// TOML to JSON and back, keeping key order: the parser behind this sorts keys, so reading restores
// the order of the file from source positions, and writing walks the JSON in its own order.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace vellorin::toml_codec {

struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Tables become objects in file order; dates and times become their TOML text. Throws ParseError
// whose message names the problem and its line and column but never quotes the document, which
// may hold keys.
nlohmann::ordered_json parse(std::string_view text);

// Writes an object as a TOML document. Within a table its plain values come first, then its
// sub-tables, each group in the object's order (TOML allows no value after a sub-table header).
// Nulls are left out: TOML has no null.
std::string write(const nlohmann::ordered_json& document);

}  // namespace vellorin::toml_codec
