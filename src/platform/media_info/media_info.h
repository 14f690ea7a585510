#pragma once
// Reading a video file's picture size with MediaInfo. Blocking: call it on the pool.

#include <filesystem>
#include <stdexcept>

namespace vellorin::media_info {

struct VideoSize {
    int width = 0;  // 0 when the first video track gives none
    int height = 0;
    bool has_video_track = false;
};

// The size of the first track whose type is Video. A file MediaInfo cannot open throws
// std::runtime_error; a file without a video track answers 0 x 0.
VideoSize probe_first_video_track(const std::filesystem::path& path);

}  // namespace vellorin::media_info
