#include "services/text_util.h"

namespace vellorin::services {

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\n\r\f\v";
    const auto begin = text.find_first_not_of(BLANKS);
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(BLANKS) - begin + 1);
}

std::string lower_ascii(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace vellorin::services
