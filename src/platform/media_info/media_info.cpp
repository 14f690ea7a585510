#include "platform/media_info/media_info.h"

#include <MediaInfo/MediaInfo.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>

namespace vellorin::media_info {

namespace {

int _as_int(const MediaInfoLib::String& text) {
    // MediaInfo answers decimal digits for sizes; anything else means it has none to give.
    std::string narrow;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            break;
        }
        narrow.push_back(static_cast<char>(c));
    }
    int value = 0;
    auto [end, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
    if (ec != std::errc() || end != narrow.data() + narrow.size()) {
        return 0;
    }
    return value;
}

}  // namespace

VideoSize probe_first_video_track(const std::filesystem::path& path) {
    // The bytes are fed through MediaInfo's buffer interface rather than Open(path): that takes
    // a wide string which it narrows again through the process locale, so a media folder with
    // non-ASCII characters would not open under the C locale a server runs in.
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    auto file_size = std::filesystem::file_size(path, ec);
    if (!in || ec) {
        throw std::runtime_error("MediaInfo cannot open " + path.string());
    }
    MediaInfoLib::MediaInfo info;
    info.Open_Buffer_Init(file_size, 0);
    std::array<char, 64 * 1024> buf{};
    for (;;) {
        in.read(buf.data(), buf.size());
        auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) {
            break;
        }
        std::size_t status = info.Open_Buffer_Continue(reinterpret_cast<const std::uint8_t*>(buf.data()), got);
        if ((status & 0x08) != 0) {  // finished: it has what it needs
            break;
        }
        auto seek = info.Open_Buffer_Continue_GoTo_Get();
        if (seek != static_cast<decltype(seek)>(-1)) {
            // The parser jumps, for example to a movie header written after the media data.
            in.clear();
            in.seekg(static_cast<std::streamoff>(seek));
            info.Open_Buffer_Init(file_size, seek);
        }
    }
    info.Open_Buffer_Finalize();
    if (info.Count_Get(MediaInfoLib::Stream_General) == 0) {
        throw std::runtime_error("MediaInfo cannot read " + path.string());
    }
    VideoSize size;
    if (info.Count_Get(MediaInfoLib::Stream_Video) > 0) {
        size.has_video_track = true;
        size.width = _as_int(info.Get(MediaInfoLib::Stream_Video, 0, L"Width"));
        size.height = _as_int(info.Get(MediaInfoLib::Stream_Video, 0, L"Height"));
    }
    info.Close();
    return size;
}

}  // namespace vellorin::media_info
