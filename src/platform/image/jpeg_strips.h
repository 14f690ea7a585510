#pragma once
// JPEG encoding and decoding of large pictures on several threads at once, over libjpeg.
//
// An optimised JPEG needs one set of Huffman tables for the whole picture, built from the
// statistics of every block, which is what makes libjpeg's own optimised encoding slow and
// serial. Here the picture is cut into strips of whole MCU rows: each strip is transformed and
// quantised on its own thread, the statistics are summed, one optimal table set is built from
// them, and each strip is then entropy-coded with those tables. The strips are joined with
// restart markers (one restart interval per MCU row), so the result is one ordinary baseline
// JPEG whose pixels decode exactly as those of a serial encoding at the same quality; only a few
// bytes a strip are added. A picture of one strip is encoded by libjpeg directly.
//
// The restart markers also let such a file be decoded strip by strip in parallel (`decode`).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vellorin::image::jpeg_strips {

// Pixels to encode: `height` rows of `width` pixels with `bands` bytes each (1 grey, 3 RGB), row
// y at data + y * stride. `wait_for(n)`, when given, blocks until the first n rows are final, and
// throws ImageError when they never will be (a decode that failed).
struct Rows {
    const unsigned char* data = nullptr;
    std::size_t stride = 0;
    int width = 0;
    int height = 0;
    int bands = 3;
    std::function<void(int)> wait_for;
};

// An optimised baseline JPEG at `quality` (1..100), chroma subsampled 4:2:0 for colour; `icc`,
// when not empty, is embedded as the file's colour profile. Throws ImageError.
std::string encode(const Rows& rows, int quality, std::string_view icc = {});

// A decoded JPEG: packed rows of width * bands bytes, 1 band for grey and 3 for colour. The
// buffer is left unset until decoded, so its pages are first touched by the decoding threads.
struct Decoded {
    std::unique_ptr<unsigned char[]> pixels;
    int width = 0;
    int height = 0;
    int bands = 0;
    std::string icc;
    std::size_t stride() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(bands); }
    std::string_view bytes() const { return {reinterpret_cast<const char*>(pixels.get()), stride() * static_cast<std::size_t>(height)}; }
};

// Decodes a grey or YCbCr JPEG; other colour spaces throw ImageError ("unsupported"). Files with a restart marker at every MCU row, as
// `encode` writes them, are decoded on several threads; any other file serially. The pixels are
// the same either way. Refuses more than `max_pixels` pixels before decoding them.
Decoded decode(std::string_view jpeg, long long max_pixels);

// Decodes a grey or YCbCr JPEG row by row into `out` (rows of width * bands bytes, `stride`
// apart), calling `rows_done(n)` each time the first n rows are final. `lenient` decodes damaged
// data as libjpeg repairs it and refuses only a file cut short; otherwise any damage is refused.
// Throws ImageError, also when `abandoned` is set part way.
void decode_rows(std::string_view jpeg, unsigned char* out, std::size_t stride, bool lenient, const std::function<void(int)>& rows_done,
                 const std::atomic<bool>* abandoned);

// Whether `decode` and `decode_rows` take this file: a baseline or progressive JPEG in grey or
// YCbCr, read from its header alone.
bool decodable(std::string_view jpeg);

}  // namespace vellorin::image::jpeg_strips
