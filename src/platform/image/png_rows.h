#pragma once
// A PNG reader of our own for the one kind of file that dominates large uploads: 8 bits a sample,
// not interlaced, grey, grey with alpha, RGB or RGBA, no palette, no colour key and no embedded
// profile. For those it decodes faster than the general decoder by inflating on one thread while
// another undoes the row filters, and it hands rows out as they are done, so encoders can start
// on the top of the picture while the bottom is still compressed. Every other PNG is left to the
// general decoder (`accepts` says no), which keeps its handling of the rarer kinds.
//
// The bytes are untrusted: every length, CRC and the compressed stream are checked, nothing is
// read past the end, and a damaged or cut file is an ImageError with a reason, never a picture
// padded with made-up rows.

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace vellorin::image::png_rows {

struct Header {
    int width = 0;
    int height = 0;
    int channels = 0;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA; one byte each
    std::size_t row_bytes() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels); }
};

// The header when this reader decodes the file, nullopt when the general decoder should (another
// kind of PNG, or bytes that are no PNG at all). Reads the signature, IHDR and the chunks before
// the first IDAT only; the pixel count is not checked here.
std::optional<Header> accepts(std::string_view bytes);

// Decodes every row into `out` (height rows of row_bytes() each, packed, top to bottom), calling
// `rows_done(n)` from the decoding threads each time the first n rows are final (n grows; the
// last call has n == height). Returns once every row is done. Throws ImageError (from image.h)
// when the data is damaged or cut short; rows already reported stay valid. Stops early, with an
// ImageError, once `abandoned` is set. `header` must be what `accepts` gave for these bytes.
void decode(std::string_view bytes, const Header& header, unsigned char* out, const std::function<void(int)>& rows_done,
            const std::atomic<bool>* abandoned = nullptr);

}  // namespace vellorin::image::png_rows
