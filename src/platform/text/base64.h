#pragma once
// Standard Base64 with padding (RFC 4648), the one copy: Engine.IO binary records and data URLs.

#include <optional>
#include <string>
#include <string_view>

namespace vellorin::text {

std::string encode_base64(std::string_view bytes);
// nullopt on any other character or a bad length.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace vellorin::text
