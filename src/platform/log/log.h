#pragma once
// Plain text log lines on standard output and standard error; there are no levels and no file.
// Callers never pass a secret (API key, token) in a line.

#include <string_view>

namespace vellorin::log {

void info(std::string_view line);   // standard output
void error(std::string_view line);  // standard error

}  // namespace vellorin::log
