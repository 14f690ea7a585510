#pragma once
// The blank-trimming and case folding that configuration values and paths get.

#include <string>
#include <string_view>

namespace vellorin::services {

// Without leading and trailing ASCII white space (space, tab, line breaks, form feed, vertical tab).
std::string_view trim_blanks(std::string_view text);

// ASCII letters lower-cased; other bytes unchanged.
std::string lower_ascii(std::string text);

}  // namespace vellorin::services
