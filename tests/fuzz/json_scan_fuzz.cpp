// Differential: the scanner must accept exactly what the document parser accepts, and the member
// spans of an accepted object must each be valid JSON on their own.
#include "platform/json/json_scan.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool ours = vellorin::json_scan::is_valid(text);
    // The parser stops at a NUL byte and ignores what follows; the scanner refuses the NUL, which
    // is the stricter and intended answer, so such inputs are not compared.
    if (text.find('\0') == std::string_view::npos && ours != nlohmann::json::accept(text)) {
        std::abort();
    }
    if (const auto members = vellorin::json_scan::object_members(text)) {
        for (const auto& m : *members) {
            if (!vellorin::json_scan::is_valid(m.key) || !vellorin::json_scan::is_valid(m.value)) {
                std::abort();
            }
        }
    }
    return 0;
}
