// Feeds the image tag reader text from outside (the user's message) and checks what the chat
// store relies on: every description names a plain file id and comes in index order, and
// normalizing a message twice changes nothing the first pass did not (a stored message must
// read back the same).
#include "services/chat_message_normalization_service.h"
#include "platform/text/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t images = data[0] % 3 + 1;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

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
