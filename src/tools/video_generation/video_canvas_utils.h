#pragma once
// Canvas side of a generated video: download and probe, the video element, the locked save, the
// realtime events and the success text.

#include "tools/utils/media_context.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

namespace vellorin::tools {

// The largest video body a provider's URL may hand us; it is written to disk as it arrives.
inline constexpr std::size_t MAX_VIDEO_DOWNLOAD_BYTES = std::size_t{2} << 30;

struct StoredVideo {
    std::string mime_type;  // the table's type for ".mp4", else "video/mp4"
    int width = 0;
    int height = 0;
    std::string extension;  // "mp4"
};

// GET (session-kind client, 300 s), streamed to "{target}.mp4" (temporary name, then renamed),
// then probed with MediaInfo on the pool.
boost::asio::awaitable<StoredVideo> get_video_info_and_save(MediaContext& ctx, std::string url, std::filesystem::path target);

boost::asio::awaitable<nlohmann::ordered_json> generate_new_video_element(MediaContext& ctx, std::string canvas_id, std::string file_id,
                                                                          nlohmann::ordered_json size,
                                                                          std::optional<nlohmann::ordered_json> canvas_data = std::nullopt);

struct SavedVideo {
    std::string file_name;
    nlohmann::ordered_json file;     // the canvas file record
    nlohmann::ordered_json element;  // the video element
};
// Under the canvas's lock, download included.
boost::asio::awaitable<SavedVideo> save_video_to_canvas(MediaContext& ctx, std::string session_id, std::string canvas_id, std::string url);

boost::asio::awaitable<void> send_video_start_notification(MediaContext& ctx, std::string session_id, std::string message);
boost::asio::awaitable<void> send_video_completion_notification(MediaContext& ctx, std::string session_id, std::string canvas_id,
                                                                nlohmann::ordered_json element, nlohmann::ordered_json file,
                                                                std::string video_url);
boost::asio::awaitable<void> send_video_error_notification(MediaContext& ctx, std::string session_id, std::string message);

std::string format_video_success_message(const std::string& file_name);

// Save, announce video_generated, answer the success text; a failure sends "error" then rethrows.
boost::asio::awaitable<std::string> process_video_result(MediaContext& ctx, std::string video_url, std::string session_id,
                                                         std::string canvas_id, std::string provider_label = "");

}  // namespace vellorin::tools
