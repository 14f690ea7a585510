#include "tools/utils/image_utils.h"

#include "platform/image/image.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/text/base64.h"
#include "platform/text/text.h"
#include "services/assets_paths.h"
#include "services/file_io.h"
#include "utils/http_client.h"

#include <charconv>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vellorin::tools {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

std::string _size_text(std::size_t bytes) {
    constexpr std::size_t MIB = std::size_t{1} << 20;
    return bytes % MIB == 0 ? std::to_string(bytes / MIB) + " MiB" : std::to_string(bytes) + " bytes";
}

bool _valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = text::utf8_sequence_length(s, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

// A PNG text keyword is 1 to 79 Latin-1 characters without leading, trailing or doubled
// spaces; only ASCII is taken, so the key reads back exactly as it was given.
void _check_keyword(const std::string& key) {
    bool ok = !key.empty() && key.size() <= 79 && key.front() != ' ' && key.back() != ' ' && key.find("  ") == std::string::npos;
    for (unsigned char c : key) {
        ok = ok && c >= 0x20 && c < 0x7F;
    }
    if (!ok) {
        throw std::invalid_argument("not a PNG text keyword (1 to 79 printable ASCII characters)");
    }
}

// Maps and lists as JSON text with non-ASCII kept, null as "null", text as it is, and numbers
// and booleans as JSON writes them.
std::string _chunk_value(const Json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (!_valid_utf8(s)) {
            throw std::invalid_argument("the value is not valid UTF-8");
        }
        return s;
    }
    return v.dump(-1, ' ', false, Json::error_handler_t::strict);
}

std::vector<std::pair<std::string, std::string>> _text_chunks(const std::string& format, const Json& metadata) {
    std::vector<std::pair<std::string, std::string>> chunks{{"original_format", format}};
    for (auto it = metadata.begin(); it != metadata.end(); ++it) {
        try {
            _check_keyword(it.key());
            chunks.emplace_back(it.key(), _chunk_value(it.value()));
        } catch (const std::exception& e) {
            log::info("Warning: Failed to add metadata key '" + it.key() + "': " + e.what());
        }
    }
    return chunks;
}

std::string _strip_ascii_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            out.push_back(c);
        }
    }
    return out;
}

// The pool half of get_image_info_and_save: decode, convert, encode with the chunks, store.
StoredImage _store_as_png(const std::string& bytes, const std::filesystem::path& png_path, const std::optional<Json>& metadata) {
    const image::Image img = image::Image::decode(bytes);
    const int width = img.width();
    const int height = img.height();
    const std::string format = img.format();
    log::info("Converting " + format + " image to PNG: " + std::to_string(width) + "x" + std::to_string(height));
    bool unusual = false;
    const image::Image converted = img.converted_for_png(&unusual);
    if (unusual) {
        log::info("Warning: Unusual color mode " + std::string(image::mode_name(img.mode())) + ", converting to RGB");
    }
    // A PNG the provider made is stored as it came unless there is metadata to add.
    const bool has_metadata = metadata && metadata->is_object() && !metadata->empty();
    std::vector<std::pair<std::string, std::string>> chunks;
    if (has_metadata || format != "PNG") {
        chunks = _text_chunks(format, has_metadata ? *metadata : Json::object());
    }
    const std::string png = converted.encode_png(chunks);
    services::file_io::write_file_atomically(png_path, png);
    log::info("Successfully saved as PNG: " + png_path.string());
    return {"image/png", width, height, "png"};
}

bool _is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string _mime_for_reference(const std::string& name) {
    const std::string lower = text::ascii_lower(name);
    auto ends_with = [&](std::string_view ext) {
        return lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0;
    };
    if (ends_with(".png")) {
        return "image/png";
    }
    if (ends_with(".webp")) {
        return "image/webp";
    }
    return "image/jpeg";  // .jpg, .jpeg and every other name
}

// What a reference becomes for the provider: the file re-encoded as its extension says. JPEG
// holds neither transparency nor a palette, so such an image under a JPEG name is refused.
std::string _encode_reference(const std::filesystem::path& path, const std::string& mime) {
    auto bytes = services::file_io::read_regular_file(path);
    if (!bytes) {
        throw std::runtime_error("the file is gone");
    }
    const image::Image img = image::Image::decode(*bytes);
    std::string encoded;
    if (mime == "image/png") {
        encoded = img.encode_png();
    } else if (mime == "image/webp") {
        encoded = img.encode("WEBP");
    } else {
        const image::Mode m = img.mode();
        if (m != image::Mode::L && m != image::Mode::RGB && m != image::Mode::CMYK) {
            throw image::ImageError("cannot write mode " + std::string(image::mode_name(m)) + " as JPEG");
        }
        encoded = img.encode_jpeg(90);
    }
    return "data:" + mime + ";base64," + text::encode_base64(encoded);
}

}  // namespace

MediaDownload::MediaDownload(http_client::Client client, std::size_t max_bytes, std::string what)
    : client_(std::move(client)), max_bytes_(max_bytes), what_(std::move(what)) {}

void MediaDownload::refuse() const {
    throw std::runtime_error("The downloaded " + what_ + " is larger than " + _size_text(max_bytes_) + " and was refused");
}

asio::awaitable<MediaDownload> MediaDownload::open(std::string url, std::size_t max_bytes, std::string what) {
    MediaDownload d(HttpClient::create_session(), max_bytes, std::move(what));
    http_client::Request req;
    req.url = std::move(url);
    d.stream_ = co_await d.client_.open(std::move(req));
    if (auto len = d.stream_.header("Content-Length")) {
        std::size_t declared = 0;
        auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), declared);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > max_bytes)) {
            d.refuse();
        }
    }
    co_return d;
}

asio::awaitable<std::optional<std::string>> MediaDownload::next() {
    auto piece = co_await stream_.next();
    if (piece) {
        received_ += piece->size();
        if (received_ > max_bytes_) {
            stream_.cancel();
            refuse();
        }
    }
    co_return piece;
}

asio::awaitable<std::string> MediaDownload::read_all() {
    std::string body;
    while (auto piece = co_await next()) {
        body += *piece;
    }
    co_return body;
}

asio::awaitable<StoredImage> get_image_info_and_save(MediaContext& ctx, std::string source, std::filesystem::path target, bool is_b64,
                                                     std::optional<Json> metadata) {
    try {
        std::string bytes;
        if (is_b64) {
            auto decoded = text::decode_base64(_strip_ascii_space(source));
            if (!decoded) {
                throw std::runtime_error("The image data is not valid base64");
            }
            bytes = std::move(*decoded);
        } else {
            auto download = co_await MediaDownload::open(std::move(source), MAX_IMAGE_DOWNLOAD_BYTES, "image");
            bytes = co_await download.read_all();
        }
        std::filesystem::path png_path = target;
        png_path += ".png";
        co_return co_await loop::run_blocking(ctx.pool,
                                              [bytes = std::move(bytes), png_path = std::move(png_path), metadata = std::move(metadata)] {
                                                  return _store_as_png(bytes, png_path, metadata);
                                              });
    } catch (const std::exception& e) {
        if (!loop::is_cancellation(std::current_exception())) {
            log::error(std::string("Error processing image: ") + e.what());
        }
        throw;
    }
}

asio::awaitable<std::optional<std::string>> process_input_image(MediaContext& ctx, std::string name) {
    if (name.empty()) {
        co_return std::nullopt;
    }
    if (!_is_plain_name(name)) {
        // A reference is a stored file's plain name; anything else could read outside the media
        // folder, so it is never looked up.
        log::info("Warning: Image file not found: " + name + " (not a plain file name)");
        co_return std::nullopt;
    }
    try {
        co_return co_await loop::run_blocking(ctx.pool, [&settings = ctx.settings, name]() -> std::optional<std::string> {
            auto found = services::find_asset_file(settings, name);
            if (!found) {
                log::info("Warning: Image file not found: " + (services::get_assets_dir(settings) / name).string());
                return std::nullopt;
            }
            return _encode_reference(*found, _mime_for_reference(name));
        });
    } catch (const std::exception& e) {
        if (loop::is_cancellation(std::current_exception())) {
            throw;
        }
        log::error("Error processing image " + name + ": " + e.what());
    }
    co_return std::nullopt;
}

}  // namespace vellorin::tools
