#include "platform/mime/mime.h"

#include "platform/text/text.h"

#include <atomic>
#include <stdexcept>
#include <unordered_map>

namespace vellorin::mime {

namespace {

struct MimeEntry {
    std::string_view ext;
    std::string_view type;
};

// Common web, image, video, audio, font, document and archive types. Where registries disagree
// the IANA name is used (".ico" is "image/vnd.microsoft.icon", ".wav" "audio/wav").
constexpr MimeEntry BUILTIN_TYPES[] = {
    // text and web
    {".html", "text/html"},
    {".htm", "text/html"},
    {".shtml", "text/html"},
    {".xhtml", "application/xhtml+xml"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".cjs", "text/javascript"},
    {".json", "application/json"},
    {".jsonld", "application/ld+json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".wasm", "application/wasm"},
    {".xml", "text/xml"},
    {".xsl", "application/xml"},
    {".txt", "text/plain"},
    {".text", "text/plain"},
    {".log", "text/plain"},
    {".conf", "text/plain"},
    {".ini", "text/plain"},
    {".toml", "application/toml"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".md", "text/markdown"},
    {".markdown", "text/markdown"},
    {".csv", "text/csv"},
    {".tsv", "text/tab-separated-values"},
    {".ics", "text/calendar"},
    {".vtt", "text/vtt"},
    {".srt", "application/x-subrip"},
    {".rtf", "application/rtf"},
    {".py", "text/x-python"},
    {".sh", "application/x-sh"},
    {".c", "text/x-c"},
    {".h", "text/x-c"},
    {".cpp", "text/x-c++src"},
    {".java", "text/x-java"},
    {".ts", "video/mp2t"},
    {".tsx", "text/tsx"},
    {".jsx", "text/jsx"},
    // images
    {".png", "image/png"},
    {".apng", "image/apng"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpe", "image/jpeg"},
    {".jfif", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".bmp", "image/bmp"},
    {".svg", "image/svg+xml"},
    {".svgz", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".psd", "image/vnd.adobe.photoshop"},
    {".jxl", "image/jxl"},
    {".exr", "image/x-exr"},
    {".hdr", "image/vnd.radiance"},
    // video
    {".mp4", "video/mp4"},
    {".m4v", "video/x-m4v"},
    {".mov", "video/quicktime"},
    {".qt", "video/quicktime"},
    {".webm", "video/webm"},
    {".mkv", "video/x-matroska"},
    {".avi", "video/x-msvideo"},
    {".wmv", "video/x-ms-wmv"},
    {".flv", "video/x-flv"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".ogv", "video/ogg"},
    {".3gp", "video/3gpp"},
    {".3g2", "video/3gpp2"},
    // audio
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".opus", "audio/opus"},
    {".flac", "audio/flac"},
    {".aac", "audio/aac"},
    {".m4a", "audio/mp4"},
    {".weba", "audio/webm"},
    {".mid", "audio/midi"},
    {".midi", "audio/midi"},
    {".aif", "audio/x-aiff"},
    {".aiff", "audio/x-aiff"},
    // fonts
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".ttc", "font/collection"},
    {".eot", "application/vnd.ms-fontobject"},
    // documents
    {".pdf", "application/pdf"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".epub", "application/epub+zip"},
    // archives and binaries
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tgz", "application/gzip"},
    {".bz2", "application/x-bzip2"},
    {".xz", "application/x-xz"},
    {".zst", "application/zstd"},
    {".7z", "application/x-7z-compressed"},
    {".rar", "application/vnd.rar"},
    {".tar", "application/x-tar"},
    {".bin", "application/octet-stream"},
    {".exe", "application/octet-stream"},
    {".dll", "application/octet-stream"},
    {".so", "application/octet-stream"},
    {".dmg", "application/x-apple-diskimage"},
    {".safetensors", "application/octet-stream"},
};

// The table lives behind a function so it exists before any start-up code registers into it.
// Written only before `sealed` is set, by the start-up thread; the threads that look types up
// later start after it, so they see every registration without a lock.
struct Registry {
    std::unordered_map<std::string, std::string> types;
    std::atomic<bool> sealed{false};

    Registry() {
        for (const auto& e : BUILTIN_TYPES) {
            types.emplace(std::string(e.ext), std::string(e.type));
        }
    }
};

Registry& _registry() {
    static Registry r;
    return r;
}

// ".png" for "dir/a.b/file.PNG", empty when the last component has no extension.
std::string _extension(std::string_view path) {
    std::size_t slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    // A name that is only a leading dot plus text is a hidden file, not an extension.
    if (dot == std::string_view::npos || name.find_first_not_of('.') > dot || dot + 1 == name.size()) {
        return {};
    }
    return text::ascii_lower(name.substr(dot));
}

}  // namespace

std::optional<std::string> guess_type(std::string_view path) {
    Registry& r = _registry();
    if (!r.sealed.load(std::memory_order_relaxed)) {
        r.sealed.store(true, std::memory_order_relaxed);
    }
    std::string ext = _extension(path);
    if (ext.empty()) {
        return std::nullopt;
    }
    auto it = r.types.find(ext);
    if (it == r.types.end()) {
        return std::nullopt;
    }
    return it->second;
}

void register_type(std::string_view ext, std::string type) {
    Registry& r = _registry();
    if (r.sealed.load(std::memory_order_relaxed)) {
        throw std::logic_error("media type registered after the first lookup: register at start-up");
    }
    std::string key = text::ascii_lower(ext);
    if (key.empty() || key.front() != '.') {
        key.insert(key.begin(), '.');
    }
    r.types.insert_or_assign(std::move(key), std::move(type));
}

std::optional<std::string> forced_content_type_for_spa_asset(std::string_view path) {
    const std::string p = text::ascii_lower(path);
    for (const auto& e : UI_FORCED_TYPES) {
        if (p.ends_with(e.ext)) {
            return std::string(e.type);
        }
    }
    return std::nullopt;
}

std::string with_charset(std::string type) {
    if (text::istarts_with(type, "text/") && text::ascii_lower(type).find("charset=") == std::string::npos) {
        type += "; charset=utf-8";
    }
    return type;
}

}  // namespace vellorin::mime
