#include "services/chat_message_normalization_service.h"

#include "platform/mime/mime.h"
#include "platform/text/text.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace vellorin::services {

namespace {

constexpr std::string_view TAG_OPEN = "<image";

bool _is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool _is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool _is_digit(char c) { return c >= '0' && c <= '9'; }
bool _is_name_start(char c) { return _is_alpha(c) || c == '_' || c == ':'; }
bool _is_name_char(char c) { return _is_name_start(c) || _is_digit(c) || c == '.' || c == '-'; }

std::size_t _skip_blanks(std::string_view s, std::size_t at) {
    while (at < s.size() && _is_blank(s[at])) {
        ++at;
    }
    return at;
}

using Attributes = std::map<std::string, std::string, std::less<>>;

// The attributes of the tag whose name ends at `at`, and the position after its "/>"; nullopt
// when what follows is not a well-formed self-closing tag (then it is plain text).
std::optional<std::pair<Attributes, std::size_t>> _read_tag(std::string_view s, std::size_t at) {
    Attributes attrs;
    for (;;) {
        const std::size_t after_blanks = _skip_blanks(s, at);
        if (s.substr(after_blanks, 2) == "/>") {
            return std::pair{std::move(attrs), after_blanks + 2};
        }
        // "<imagefoo" is another tag, and attributes are separated by blanks.
        if (after_blanks == at || after_blanks >= s.size() || !_is_name_start(s[after_blanks])) {
            return std::nullopt;
        }
        std::size_t name_end = after_blanks + 1;
        while (name_end < s.size() && _is_name_char(s[name_end])) {
            ++name_end;
        }
        std::size_t p = _skip_blanks(s, name_end);
        if (p >= s.size() || s[p] != '=') {
            return std::nullopt;
        }
        p = _skip_blanks(s, p + 1);
        if (p >= s.size() || s[p] != '"') {
            return std::nullopt;
        }
        const std::size_t close = s.find('"', p + 1);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        attrs.insert_or_assign(std::string(s.substr(after_blanks, name_end - after_blanks)), std::string(s.substr(p + 1, close - p - 1)));
        at = close + 1;
    }
}

const std::string* _attr(const Attributes& attrs, std::string_view name) {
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

std::vector<ImageDescription> read_image_descriptions(std::string_view s) {
    std::vector<ImageDescription> out;
    std::size_t position = 0;
    std::size_t at = 0;
    for (;;) {
        std::size_t open = std::string_view::npos;
        for (std::size_t i = at; i + TAG_OPEN.size() <= s.size(); ++i) {
            if (s[i] == '<' && text::istarts_with(s.substr(i), TAG_OPEN)) {
                open = i;
                break;
            }
        }
        if (open == std::string_view::npos) {
            break;
        }
        const auto tag = _read_tag(s, open + TAG_OPEN.size());
        if (!tag) {
            at = open + 1;
            continue;
        }
        at = tag->second;
        ++position;
        const Attributes& attrs = tag->first;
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
    Json out = Json::array();
    if (!messages.is_array()) {
        return out;
    }
    for (const auto& m : messages) {
        out.push_back(normalize_chat_message(m));
    }
    return out;
}

}  // namespace vellorin::services
