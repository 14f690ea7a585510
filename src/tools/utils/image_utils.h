#pragma once
// Turning a provider's answer (a URL or base64 text) into a stored PNG with its size and the
// generation metadata as text chunks, and a reference file name into a data URL.

#include "platform/http_client/client.h"
#include "tools/utils/media_context.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vellorin::tools {

// The largest image body a provider's URL may hand us.
inline constexpr std::size_t MAX_IMAGE_DOWNLOAD_BYTES = std::size_t{64} << 20;

// A GET of generated media through a session-kind client (300 s for the whole transfer, proxies
// from the environment), read piece by piece and refused with a clear error once the body goes
// past `max_bytes` (a declared Content-Length past it is refused before any of the body is
// read). The status is not looked at: what the body holds decides. Loop thread only.
class MediaDownload {
public:
    // `what` names the media in the error ("image", "video").
    static boost::asio::awaitable<MediaDownload> open(std::string url, std::size_t max_bytes, std::string what);

    MediaDownload(MediaDownload&&) noexcept = default;
    MediaDownload& operator=(MediaDownload&&) noexcept = default;

    // The next piece of the body, or nullopt at its end.
    boost::asio::awaitable<std::optional<std::string>> next();
    boost::asio::awaitable<std::string> read_all();

private:
    MediaDownload(http_client::Client client, std::size_t max_bytes, std::string what);
    [[noreturn]] void refuse() const;

    http_client::Client client_;
    http_client::ResponseStream stream_;  // after client_: destroyed first
    std::size_t max_bytes_ = 0;
    std::size_t received_ = 0;
    std::string what_;
};

struct StoredImage {
    std::string mime_type;  // always "image/png"
    int width = 0;
    int height = 0;
    std::string extension;  // always "png"
};

// Fetches (session-kind client, 300 s) or base64-decodes `source`, decodes it, converts its
// colour mode, and writes "{target}.png" (to a temporary name in the same folder, then renamed)
// with the text chunks: "original_format" and one per metadata key. Image work on the pool.
boost::asio::awaitable<StoredImage> get_image_info_and_save(MediaContext& ctx, std::string source, std::filesystem::path target,
                                                            bool is_b64 = false,
                                                            std::optional<nlohmann::ordered_json> metadata = std::nullopt);

// The data URL of a stored reference image re-encoded in the format its extension names, or
// nullopt (logged) when the name is not a plain stored name, is missing or cannot be encoded.
boost::asio::awaitable<std::optional<std::string>> process_input_image(MediaContext& ctx, std::string name);

}  // namespace vellorin::tools
