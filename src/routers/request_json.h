#pragma once
// Request bodies that routes read themselves (where a bad body is a server error, not a 422).

#include <nlohmann/json.hpp>

#include <string_view>

namespace vellorin::routers {

// The body as JSON. A body that does not parse throws std::runtime_error naming the position only:
// the parser's own message quotes the text it choked on, which may be a key, and failures are
// logged. A body nested deeper than the JSON bound throws http::BadRequest (400).
nlohmann::ordered_json parse_request_json(std::string_view body);

}  // namespace vellorin::routers
