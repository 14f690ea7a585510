#pragma once
// The one form chat messages are kept in. The UI attaches each picture twice, as pixels (an
// "image_url" part) and as an `<image .../>` tag in the text naming its stored file; a user
// message is rewritten so its pixels become "image_ref" parts pointing at those files, and what
// is stored holds no pixels. A message whose text does not describe every picture keeps its
// pixels and is marked legacy. Pure functions, any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellorin::services {

using Json = nlohmann::ordered_json;

inline constexpr const char* LEGACY_IMAGE_COMPAT_FLAG = "legacy_image_compat";
inline constexpr const char* LEGACY_IMAGE_COMPAT_REASON = "legacy_image_compat_reason";
inline constexpr const char* LEGACY_REASON_MISSING_METADATA = "missing_or_incomplete_input_images_metadata";
inline constexpr const char* LEGACY_REASON_ALIGNMENT_FAILED = "metadata_alignment_failed";

// A stored file's name as an image reference may carry it: not empty, not "." or "..", and free
// of '/', '\\' and NUL. Anything else is never a reference, so it can never name a path.
bool is_plain_file_id(std::string_view file_id);

// A base-10 whole number with optional surrounding blanks and an optional sign ("640", " 7 ",
// "-1"); nullopt for anything else ("640px", "", "1.5") or a value outside 64 bits.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// True when `part` is an object whose `type`, trimmed, is `type`.
bool is_part_of_type(const Json& part, std::string_view type);

// The texts of the "text" parts of a content list that are not blank, joined by line feeds: the
// text a user message says, wherever the UI put its pieces.
std::string joined_text_parts(const Json& content);

using ImageTagAttributes = std::map<std::string, std::string, std::less<>>;

// The attributes of every image tag of `text`, in order of appearance: "<image" (any case), then
// attributes `name="value"` each after blanks (a name starts with a letter, '_' or ':' and goes on
// with those, digits, '.' or '-'; a value holds neither '"' nor '>'; blanks around '=' allowed),
// then optional blanks and "/>". A repeated attribute keeps its last value. Anything else is text.
std::vector<ImageTagAttributes> find_image_tags(std::string_view text);

struct ImageDescription {
    std::int64_t index = 0;
    std::string file_id;  // trimmed, a plain file id
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<std::string> mime_type;  // from the file id's extension; nullopt when unknown
    bool operator==(const ImageDescription&) const = default;
};

// The `<image .../>` tags of `text` in index order (equal indexes keep their order of
// appearance). One tag without a usable file_id, width or height, or with a value that is not a
// whole number, makes the whole list empty: a partial list would pair pictures with the wrong
// files.
std::vector<ImageDescription> read_image_descriptions(std::string_view text);

// A deep copy of `message`, normalized when it is a user message with list content.
Json normalize_chat_message(const Json& message);
// Each entry normalized, in order. Throws std::invalid_argument when `messages` is not a list.
Json normalize_chat_messages(const Json& messages);

}  // namespace vellorin::services
