// Feeds the image tag reader text from outside (the user's message). The reader scans right to
// left to stay linear; a plain regular expression of the same grammar, run left to right, must
// find the same tags. Beyond that: every description names a plain file id and comes in index
// order, and normalizing a message twice changes nothing the first pass did not (a stored message
// must read back the same).
#include "services/chat_message_normalization_service.h"
#include "platform/text/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string_view>

namespace {

using vellorin::services::Json;

std::size_t count_openings(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        n += s[i] == '<' && vellorin::text::istarts_with(s.substr(i), "<image") ? 1 : 0;
    }
    return n;
}

// The grammar as a regular expression. std::regex recurses per character, so it only checks
// inputs small enough for the stack.
std::vector<vellorin::services::ImageTagAttributes> tags_by_regex(const std::string& text) {
    static const std::regex tag(R"re(<[iI][mM][aA][gG][eE]((?:\s+[A-Za-z_:][-A-Za-z0-9_:.]*\s*=\s*"[^">]*")*)\s*/>)re");
    static const std::regex attr(R"re(([A-Za-z_:][-A-Za-z0-9_:.]*)\s*=\s*"([^">]*)")re");
    std::vector<vellorin::services::ImageTagAttributes> out;
    for (std::sregex_iterator it(text.begin(), text.end(), tag), end; it != end; ++it) {
        const std::string body = (*it)[1].str();
        vellorin::services::ImageTagAttributes attrs;
        for (std::sregex_iterator a(body.begin(), body.end(), attr); a != end; ++a) {
            attrs.insert_or_assign((*a)[1].str(), (*a)[2].str());
        }
        out.push_back(std::move(attrs));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t images = data[0] % 3 + 1;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    if (text.size() <= 1024 && vellorin::services::find_image_tags(text) != tags_by_regex(std::string(text))) {
        std::abort();
    }
    const auto descriptions = vellorin::services::read_image_descriptions(text);
    if (descriptions.size() > count_openings(text)) {
        std::abort();
    }
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        if (!vellorin::services::is_plain_file_id(descriptions[i].file_id) ||
            (i > 0 && descriptions[i - 1].index > descriptions[i].index)) {
            std::abort();
        }
    }

    Json content = Json::array({Json{{"type", "text"}, {"text", std::string(text)}}});
    for (std::size_t i = 0; i < images; ++i) {
        content.push_back(Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA=="}}}});
    }
    const Json message = Json{{"role", "user"}, {"content", content}};
    const Json once = vellorin::services::normalize_chat_message(message);
    const bool legacy = once.contains(vellorin::services::LEGACY_IMAGE_COMPAT_FLAG);
    if ((legacy && once["content"] != content) || (!legacy && descriptions.size() < images) ||
        vellorin::services::normalize_chat_message(once) != once) {
        std::abort();
    }
    return 0;
}
