#pragma once
// Decoded images over libvips: the formats, colour modes and encodings the media pipeline and the
// upload endpoint need. Every call may take a while on a large picture: call them on the blocking
// pool, never on the loop. Failures throw ImageError with the decoder's or encoder's reason.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellorin::image {

class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The largest picture decoded (width times height); a larger one is refused.
inline constexpr long long MAX_PIXELS = 100'000'000;

// Once per process, before any other call (start-up); safe to call again.
void initialize();

// The colour modes of a decoded picture, named as the rules that convert them name them.
enum class Mode { L, LA, RGB, RGBA, P, PA, CMYK, other };
std::string_view mode_name(Mode m);  // "L", "LA", "RGB", "RGBA", "P", "P" (PA reads as a palette with transparency), "CMYK", "other"

// Bytes kept alive by whatever owns them (a string, a mapped file) for as long as a picture that
// reads them lives.
struct SharedBytes {
    std::shared_ptr<const void> owner;
    std::string_view view;
    static SharedBytes of(std::string bytes);
};

class Image {
public:
    // Untrusted bytes: the format is sniffed from the content, never from a name. Refuses more
    // than MAX_PIXELS pixels before decoding them.
    static Image decode(std::string_view bytes);
    // The same with a lower ceiling than MAX_PIXELS (a fuzzer keeps each input's memory small).
    static Image decode(std::string_view bytes, long long max_pixels);
    static Image decode_file(const std::filesystem::path& path);
    // The same for a picture about to be encoded: its pixels are decoded on a thread of their own
    // while the encoders already take the rows decoded so far, so the two overlap; the picture
    // keeps `bytes` while it decodes. Only JPEG and PNG decode this way; other formats are decoded
    // at once. A failure of the decoding fails whatever reads the missing rows, and
    // finish_decoding reports it.
    static Image decode_streaming(std::string bytes);
    static Image decode_streaming(std::string bytes, long long max_pixels);
    static Image decode_streaming(SharedBytes bytes, long long max_pixels = MAX_PIXELS);

    Image(const Image&);
    Image& operator=(const Image&);
    Image(Image&&) noexcept;
    Image& operator=(Image&&) noexcept;
    ~Image();

    // Waits until every pixel is decoded; throws the decoder's ImageError when it failed. A
    // result made from a streamed decode is to be trusted only after this returned.
    void finish_decoding() const;

    int width() const;
    int height() const;
    // "PNG", "JPEG", "WEBP", "GIF", "BMP", "TIFF", ... of the source; "Unknown" when the loader
    // names none (an image made here).
    const std::string& format() const;
    Mode mode() const;
    bool has_alpha() const;

    // The conversion before storing as PNG: palette to RGBA with transparency else RGB, LA to
    // RGBA, L stays, CMYK to RGB, RGB and RGBA stay, anything else to RGB (`unusual` is set).
    Image converted_for_png(bool* unusual = nullptr) const;
    // Laid on white (255, 255, 255) and made RGB: what a JPEG of a transparent image needs.
    Image flattened_on_white() const;
    Image to_rgb() const;
    // Lanczos resampling to exactly width x height.
    Image resized(int width, int height) const;

    // PNG, optimised; each (key, value) becomes a text chunk, in order.
    std::string encode_png(const std::vector<std::pair<std::string, std::string>>& text_chunks = {}) const;
    // Optimised baseline JPEG, 4:2:0, with the picture's colour profile. Encoded on several
    // threads, strip by strip; a streamed picture's strips start as their rows are decoded.
    std::string encode_jpeg(int quality) const;
    // Encoding by format name as the upload stores it: "PNG", "JPEG", "WEBP", "GIF", "BMP",
    // "TIFF"; an unknown name throws ImageError.
    std::string encode(std::string_view format) const;

private:
    struct Impl;
    explicit Image(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// JPEG bytes decoded and encoded again at `quality` (optimised): the same bytes as
// decode(jpeg).encode_jpeg(quality). A file with a restart marker at every MCU row (what
// encode_jpeg writes for all but small pictures) is decoded on several threads. `width` and
// `height` are the picture's.
struct Recoded {
    std::string bytes;
    int width = 0;
    int height = 0;
};
Recoded recode_jpeg(std::string_view jpeg_bytes, int quality);

// Text chunks of PNG bytes, in file order (tEXt, zTXt and iTXt), for checking what was stored.
std::vector<std::pair<std::string, std::string>> png_text_chunks(std::string_view png_bytes);

}  // namespace vellorin::image
