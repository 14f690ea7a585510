#include "services/chat_message_normalization_service.h"

#include "platform/mime/mime.h"
#include "platform/text/text.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>

namespace vellorin::services {

namespace {

constexpr std::string_view TAG_OPEN = "<image";

bool _is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool _is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool _is_digit(char c) { return c >= '0' && c <= '9'; }
bool _is_name_start(char c) { return _is_alpha(c) || c == '_' || c == ':'; }
bool _is_name_char(char c) { return _is_name_start(c) || _is_digit(c) || c == '.' || c == '-'; }

std::size_t _skip_blanks_back(std::string_view s, std::size_t end) {
    while (end > 0 && _is_blank(s[end - 1])) {
        --end;
    }
    return end;
}

// The attributes of the tag whose "/>" starts at `slash`, read from right to left; nullopt when
// no well-formed tag ends there. A tag holds no '>' before its end, so two tags never overlap and
// each tag has one possible start: reading back from every "/>" finds exactly the tags a left to
// right reading would, and never reads past the previous '>', so a whole text costs one pass
// however many "<image" openings it holds.
std::optional<ImageTagAttributes> _read_tag_ending_at(std::string_view s, std::size_t slash) {
    ImageTagAttributes attrs;
    std::size_t end = slash;  // what is left of the tag lies before this position
    bool first = true;
    for (;;) {
        const std::size_t before_blanks = _skip_blanks_back(s, end);
        // Attributes are separated by blanks, from each other and from the tag name; only the "/>"
        // may follow the last one directly.
        if (!first && before_blanks == end) {
            return std::nullopt;
        }
        first = false;
        if (before_blanks >= TAG_OPEN.size() && text::iequals(s.substr(before_blanks - TAG_OPEN.size(), TAG_OPEN.size()), TAG_OPEN)) {
            return attrs;
        }
        if (before_blanks == 0 || s[before_blanks - 1] != '"') {
            return std::nullopt;
        }
        const std::size_t value_end = before_blanks - 1;
        std::size_t value_start = value_end;
        while (value_start > 0 && s[value_start - 1] != '"' && s[value_start - 1] != '>') {
            --value_start;
        }
        if (value_start == 0 || s[value_start - 1] != '"') {
            return std::nullopt;
        }
        std::size_t p = _skip_blanks_back(s, value_start - 1);
        if (p == 0 || s[p - 1] != '=') {
            return std::nullopt;
        }
        const std::size_t name_end = _skip_blanks_back(s, p - 1);
        std::size_t name_start = name_end;
        while (name_start > 0 && _is_name_char(s[name_start - 1])) {
            --name_start;
        }
        if (name_start == name_end || !_is_name_start(s[name_start])) {
            return std::nullopt;
        }
        // Read backwards, the first value seen for a name is the one written last, and that wins.
        attrs.emplace(std::string(s.substr(name_start, name_end - name_start)),
                      std::string(s.substr(value_start, value_end - value_start)));
        end = name_start;
    }
}

const std::string* _attr(const ImageTagAttributes& attrs, std::string_view name) {
    const auto it = attrs.find(name);
    return it == attrs.end() ? nullptr : &it->second;
}

bool _is_visual(const Json& part) { return is_part_of_type(part, "image_ref") || is_part_of_type(part, "image_url"); }

Json _marked_legacy(Json message, const char* reason) {
    message[LEGACY_IMAGE_COMPAT_FLAG] = true;
    message[LEGACY_IMAGE_COMPAT_REASON] = reason;
    return message;
}

Json _image_ref_part(const ImageDescription& d) {
    Json ref = Json::object();
    ref["file_id"] = d.file_id;
    ref["width"] = d.width;
    ref["height"] = d.height;
    ref["mime_type"] = d.mime_type ? Json(*d.mime_type) : Json(nullptr);
    return Json{{"type", "image_ref"}, {"image_ref", std::move(ref)}};
}

}  // namespace

bool is_part_of_type(const Json& part, std::string_view type) {
    if (!part.is_object()) {
        return false;
    }
    const auto it = part.find("type");
    return it != part.end() && it->is_string() && text::trim(it->get_ref<const std::string&>()) == type;
}

std::string joined_text_parts(const Json& content) {
    std::string out;
    bool first = true;
    for (const auto& part : content) {
        if (!is_part_of_type(part, "text")) {
            continue;
        }
        const auto it = part.find("text");
        if (it == part.end() || !it->is_string() || text::trim(it->get_ref<const std::string&>()).empty()) {
            continue;
        }
        if (!first) {
            out += '\n';
        }
        out += it->get_ref<const std::string&>();
        first = false;
    }
    return out;
}

bool is_plain_file_id(std::string_view file_id) {
    return !file_id.empty() && file_id != "." && file_id != ".." &&
           file_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::int64_t> parse_whole_number(std::string_view raw) {
    std::string_view s = text::trim(raw);
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        // "+-5" and "+ 5" are not numbers.
        if (s.empty() || !_is_digit(s[0])) {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

std::vector<ImageTagAttributes> find_image_tags(std::string_view s) {
    std::vector<ImageTagAttributes> out;
    for (std::size_t slash = s.find("/>"); slash != std::string_view::npos; slash = s.find("/>", slash + 1)) {
        if (auto tag = _read_tag_ending_at(s, slash)) {
            out.push_back(std::move(*tag));
        }
    }
    return out;
}

std::vector<ImageDescription> read_image_descriptions(std::string_view s) {
    std::vector<ImageDescription> out;
    std::size_t position = 0;
    for (const ImageTagAttributes& attrs : find_image_tags(s)) {
        ++position;
        const std::string* file_id = _attr(attrs, "file_id");
        const std::string* width = _attr(attrs, "width");
        const std::string* height = _attr(attrs, "height");
        const std::string* index = _attr(attrs, "index");
        if (!file_id || !width || !height) {
            return {};
        }
        ImageDescription d;
        d.file_id = std::string(text::trim(*file_id));
        if (!is_plain_file_id(d.file_id)) {
            return {};
        }
        const auto w = parse_whole_number(*width);
        const auto h = parse_whole_number(*height);
        const auto i = index ? parse_whole_number(*index) : std::optional<std::int64_t>(static_cast<std::int64_t>(position));
        if (!w || !h || !i) {
            return {};
        }
        d.width = *w;
        d.height = *h;
        d.index = *i;
        d.mime_type = mime::guess_type(d.file_id);
        out.push_back(std::move(d));
    }
    std::stable_sort(out.begin(), out.end(), [](const ImageDescription& a, const ImageDescription& b) { return a.index < b.index; });
    return out;
}

Json normalize_chat_message(const Json& message) {
    Json copy = message;
    if (!copy.is_object() || copy.value("role", Json()) != "user") {
        return copy;
    }
    const auto content_it = copy.find("content");
    if (content_it == copy.end() || !content_it->is_array()) {
        return copy;
    }
    const Json& content = *content_it;
    std::size_t visual_count = 0;
    std::size_t pixel_count = 0;
    for (const auto& part : content) {
        if (_is_visual(part)) {
            ++visual_count;
            pixel_count += is_part_of_type(part, "image_url") ? 1 : 0;
        }
    }
    if (pixel_count == 0) {
        return copy;
    }
    const auto descriptions = read_image_descriptions(joined_text_parts(content));
    if (descriptions.empty() || descriptions.size() < visual_count) {
        return _marked_legacy(std::move(copy), LEGACY_REASON_MISSING_METADATA);
    }
    Json rebuilt = Json::array();
    std::size_t next = 0;
    for (const auto& part : content) {
        if (!_is_visual(part)) {
            rebuilt.push_back(part);
            continue;
        }
        if (next >= descriptions.size()) {
            return _marked_legacy(std::move(copy), LEGACY_REASON_ALIGNMENT_FAILED);
        }
        const ImageDescription& d = descriptions[next++];
        rebuilt.push_back(is_part_of_type(part, "image_ref") ? part : _image_ref_part(d));
    }
    copy["content"] = std::move(rebuilt);
    copy.erase(LEGACY_IMAGE_COMPAT_FLAG);
    copy.erase(LEGACY_IMAGE_COMPAT_REASON);
    return copy;
}

Json normalize_chat_messages(const Json& messages) {
    if (!messages.is_array()) {
        throw std::invalid_argument("messages must be a list");
    }
    Json out = Json::array();
    for (const auto& m : messages) {
        out.push_back(normalize_chat_message(m));
    }
    return out;
}

}  // namespace vellorin::services
