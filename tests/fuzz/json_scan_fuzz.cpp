// Differential: the scanner must accept exactly what the document parser accepts, and the member
// spans of an accepted object must each be valid JSON on their own. The bounded parser must refuse
// exactly the texts the depth check refuses, and what it returns must be safe to write out (the
// writer recurses).
#include "platform/json/json_bounded.h"
#include "platform/json/json_depth.h"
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
    const bool shallow = vellorin::json_depth::within(text);
    try {
        const auto doc = vellorin::json_bounded::parse(text);
        if (!shallow) {
            std::abort();
        }
        (void)doc.dump();
    } catch (const vellorin::json_bounded::TooDeep&) {
        if (shallow) {
            std::abort();
        }
    } catch (const nlohmann::ordered_json::exception&) {  // not JSON, or a number beyond double
        if (!shallow) {
            std::abort();
        }
    }
    if (text.find('\0') == std::string_view::npos &&
        vellorin::json_bounded::parse_or_discarded(text).is_discarded() != !(shallow && ours)) {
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
