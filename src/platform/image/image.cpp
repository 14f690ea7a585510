#include "platform/image/image.h"

#include "platform/image/jpeg_strips.h"
#include "platform/image/png_rows.h"

#include <vips/vips8>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

namespace vellorin::image {

namespace {

// A picture being decoded on a thread of its own into memory, row band by row band. Readers wait
// for the rows they ask for; once decoded, a row never changes.
struct StreamingDecode {
    SharedBytes bytes;  // what the loader reads
    std::unique_ptr<unsigned char[]> pixels;
    std::size_t line_bytes = 0;
    int height = 0;
    std::mutex mutex;
    std::condition_variable progress;
    int rows_done = 0;
    int rows_noticed = 0;  // the decoding thread's own: the last count published
    bool ended = false;
    std::string failure;  // set when ended without every row
    std::atomic<bool> abandoned{false};
};

// Owns the decoding thread: when the last picture made from it goes, the decoding stops at its
// next band and the thread is joined.
struct StreamingJob {
    std::shared_ptr<StreamingDecode> state;
    std::thread worker;
    ~StreamingJob() {
        state->abandoned = true;
        worker.join();
    }
};

}  // namespace

struct Image::Impl {
    // Held in memory, as every operation below reads it more than once; for a streamed decode,
    // generated from the memory the decoder fills.
    vips::VImage pixels;
    std::string format;
    bool palette = false;
    std::shared_ptr<StreamingJob> streaming;
};

namespace {

// The loaders untrusted bytes may reach. libvips also carries loaders for PDF, SVG, slide
// formats, matrices and (through its ImageMagick module) dozens of rarely audited formats;
// none of those is an upload, so they are never offered the bytes.
struct Loader {
    std::string_view class_fragment;
    std::string_view format;
};
constexpr std::array<Loader, 5> ALLOWED_LOADERS{{
    {"Png", "PNG"},
    {"Jpeg", "JPEG"},
    {"Webp", "WEBP"},
    {"Nsgif", "GIF"},
    {"Tiff", "TIFF"},
}};

std::string _vips_reason(std::string_view what) {
    std::string reason = vips_error_buffer();
    vips_error_clear();
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
        reason.pop_back();
    }
    if (reason.empty()) {
        return std::string(what);
    }
    return std::string(what) + ": " + reason;
}

[[noreturn]] void _fail(std::string_view what, const vips::VError& e) {
    std::string reason = e.what();
    if (reason.empty()) {
        throw ImageError(_vips_reason(what));
    }
    vips_error_clear();
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
        reason.pop_back();
    }
    throw ImageError(std::string(what) + ": " + reason);
}

std::uint32_t _le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint32_t _be32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

void _check_pixels(long long width, long long height, long long max_pixels) {
    if (width <= 0 || height <= 0) {
        throw ImageError("cannot identify image: empty picture");
    }
    if (width * height > max_pixels) {
        throw ImageError("image too large: " + std::to_string(width) + "x" + std::to_string(height) + " exceeds " +
                         std::to_string(max_pixels) + " pixels");
    }
}

bool _is_bmp(std::string_view bytes) { return bytes.size() >= 26 && bytes.substr(0, 2) == "BM"; }

// BMP goes through the ImageMagick module, which decodes in its header phase; the size is
// therefore checked from the BMP header itself before the module sees the bytes.
// A PNG ends with its IEND chunk. The loader does not always notice a file cut short between two
// rows of its compressed data, so the chunk chain is walked here: a file that ends before IEND
// is refused as truncated, whatever the decoder would make of it.
void _check_png_complete(std::string_view bytes) {
    std::size_t at = 8;  // after the signature
    while (at + 8 <= bytes.size()) {
        const std::uint64_t length = _be32(bytes, at);
        if (bytes.substr(at + 4, 4) == "IEND") {
            return;
        }
        at += 12 + length;  // length, type, data, CRC
    }
    throw ImageError("cannot decode image: the PNG data is truncated");
}

void _check_bmp_header(std::string_view bytes, long long max_pixels) {
    std::uint32_t header_size = _le32(bytes, 14);
    long long width = 0;
    long long height = 0;
    if (header_size == 12) {  // OS/2 core header: 16-bit sizes
        width = static_cast<unsigned char>(bytes[18]) | static_cast<unsigned char>(bytes[19]) << 8;
        height = static_cast<unsigned char>(bytes[20]) | static_cast<unsigned char>(bytes[21]) << 8;
    } else {
        width = static_cast<std::int32_t>(_le32(bytes, 18));
        height = std::llabs(static_cast<std::int32_t>(_le32(bytes, 22)));
    }
    _check_pixels(width, height, max_pixels);
}

std::string _format_of_loader(std::string_view loader, std::string_view bytes) {
    if (loader.find("Magick") != std::string_view::npos && _is_bmp(bytes)) {
        return "BMP";
    }
    for (const Loader& l : ALLOWED_LOADERS) {
        if (loader.find(l.class_fragment) != std::string_view::npos) {
            return std::string(l.format);
        }
    }
    return {};
}

// Metadata a stored file must not carry over from the upload: the old text chunks would pass
// as ours, and EXIF or XMP can hold the place a photo was taken.
bool _dropped_field(std::string_view name) {
    return name.starts_with("png-comment-") || name.starts_with("exif-") || name == "xmp-data" || name == "iptc-data" ||
           name == "orientation" || name == "gif-palette" || name == "palette-bit-depth" || name == "bits-per-sample";
}

void _drop_fields(vips::VImage& image, bool also_profile) {
    gchar** fields = vips_image_get_fields(image.get_image());
    for (gchar** f = fields; *f != nullptr; ++f) {
        std::string_view name(*f);
        if (_dropped_field(name) || (also_profile && name == VIPS_META_ICC_NAME)) {
            vips_image_remove(image.get_image(), *f);
        }
    }
    g_strfreev(fields);
}

bool _is_grey(VipsInterpretation i) { return i == VIPS_INTERPRETATION_B_W || i == VIPS_INTERPRETATION_GREY16; }

bool _alpha_opaque(const vips::VImage& image) {
    vips::VImage alpha = image.extract_band(image.bands() - 1);
    double full = image.format() == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
    return alpha.min() >= full;
}

Mode _mode_of(const vips::VImage& image, bool palette) {
    VipsInterpretation interp = image.interpretation();
    int bands = image.bands();
    if (interp == VIPS_INTERPRETATION_CMYK) {
        return bands == 4 ? Mode::CMYK : Mode::other;
    }
    if (palette) {
        return bands == 2 || bands == 4 ? Mode::PA : Mode::P;
    }
    bool eight_bit = image.format() == VIPS_FORMAT_UCHAR;
    if (_is_grey(interp)) {
        if (bands == 1) {
            return eight_bit ? Mode::L : Mode::other;
        }
        return bands == 2 ? Mode::LA : Mode::other;
    }
    if (interp == VIPS_INTERPRETATION_sRGB || interp == VIPS_INTERPRETATION_RGB16 || interp == VIPS_INTERPRETATION_RGB) {
        if (bands == 3) {
            return Mode::RGB;
        }
        if (bands == 4) {
            return Mode::RGBA;
        }
    }
    return Mode::other;
}

// 8 bits a band in sRGB (or grey when `grey`), alpha kept when `keep_alpha`.
vips::VImage _to_8bit(vips::VImage image, bool grey, bool keep_alpha) {
    bool had_alpha = image.has_alpha();
    VipsInterpretation target = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    if (image.interpretation() == VIPS_INTERPRETATION_CMYK) {
        // The embedded profile when the file has one, else libvips' own CMYK profile.
        image = image.icc_transform(
            "srgb", vips::VImage::option()->set("embedded", true)->set("input_profile", "cmyk")->set("intent", VIPS_INTENT_RELATIVE));
        had_alpha = image.bands() > 3;
        if (grey) {
            image = image.colourspace(target);
        }
    } else if (image.interpretation() != target || image.format() != VIPS_FORMAT_UCHAR) {
        image = image.colourspace(target);
    }
    if (image.format() != VIPS_FORMAT_UCHAR) {
        image = image.cast(VIPS_FORMAT_UCHAR);
    }
    int colour_bands = grey ? 1 : 3;
    if (!(keep_alpha && had_alpha) && image.bands() > colour_bands) {
        image = image.extract_band(0, vips::VImage::option()->set("n", colour_bands));
    } else if (keep_alpha && had_alpha && image.bands() > colour_bands + 1) {
        image = image.extract_band(0, vips::VImage::option()->set("n", colour_bands + 1));
    }
    return image.copy(vips::VImage::option()->set("interpretation", target));
}

std::string _save(const vips::VImage& image, const char* suffix, vips::VOption* options) {
    void* data = nullptr;
    std::size_t size = 0;
    try {
        image.write_to_buffer(suffix, &data, &size, options);
    } catch (const vips::VError& e) {
        _fail("cannot write image", e);
    }
    std::string out(static_cast<const char*>(data), size);
    g_free(data);
    return out;
}

// The colour profile a picture carries, empty when none or when it is for other colours than
// the picture's bands (an RGB profile on a grey picture, say), which a JPEG reader would misapply:
// such a profile is left out, as the library's own encoders leave it out.
std::string_view _icc_of(const vips::VImage& image) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (vips_image_get_typeof(image.get_image(), VIPS_META_ICC_NAME) == 0 ||
        vips_image_get_blob(image.get_image(), VIPS_META_ICC_NAME, &data, &size) != 0) {
        vips_error_clear();
        return {};
    }
    const std::string_view icc(static_cast<const char*>(data), size);
    constexpr std::size_t HEADER_BYTES = 128;  // the data colour space is at 16..19
    if (icc.size() < HEADER_BYTES || icc.substr(16, 4) != (image.bands() == 1 ? "GRAY" : "RGB ")) {
        return {};
    }
    return icc;
}

// Rows handed out band by band: enough for the encoders to keep busy, few enough that they
// start early.
constexpr int STREAM_BAND_ROWS = 64;

int _generate_streamed(VipsRegion* out, void*, void* a, void*, gboolean*) {
    auto* s = static_cast<StreamingDecode*>(a);
    const VipsRect& r = out->valid;
    const int needed = r.top + r.height;
    {
        std::unique_lock lock(s->mutex);
        s->progress.wait(lock, [&] { return s->rows_done >= needed || s->ended; });
        if (s->rows_done < needed) {
            vips_error("vellorin", "%s", s->failure.c_str());
            return -1;
        }
    }
    const std::size_t pel = VIPS_IMAGE_SIZEOF_PEL(out->im);
    for (int y = r.top; y < needed; ++y) {
        std::memcpy(VIPS_REGION_ADDR(out, r.left, y), s->pixels.get() + y * s->line_bytes + r.left * pel, r.width * pel);
    }
    return 0;
}

// Readers are told of new rows in steps of this many (and at the end): every notice wakes every
// waiting encoder thread, and waking dozens of them for each few rows slowed the decoding itself
// by half. A step is the strip the JPEG encoder's threads work on.
constexpr int ROWS_PER_NOTICE = 128;

void _publish_rows(StreamingDecode& s, int rows) {
    if (rows / ROWS_PER_NOTICE == s.rows_noticed / ROWS_PER_NOTICE && rows < s.height) {
        return;
    }
    s.rows_noticed = rows;
    std::lock_guard lock(s.mutex);
    s.rows_done = rows;
    s.progress.notify_all();
}

// The loader's header and metadata on a picture of our own. The picture must not be linked to
// the loader as its source: whatever reads it would then reach the loader's own state (a finished
// read tells its sources to let go of their input, under the decoding thread's feet).
void* _copy_metadata(VipsImage* from, const char* name, GValue* value, void* a) {
    // Width, bands and the like are properties of the picture itself, set by init_fields.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(from), name) == nullptr) {
        vips_image_set(static_cast<VipsImage*>(a), name, value);
    }
    return nullptr;
}

void _copy_header(VipsImage* from, VipsImage* to) {
    vips_image_init_fields(to, from->Xsize, from->Ysize, from->Bands, from->BandFmt, from->Coding, from->Type, from->Xres, from->Yres);
    vips_image_map(from, _copy_metadata, to);
}

// The decoding thread: the loader runs on this thread alone, so readers waiting on the pool's
// threads can never hold up the rows they wait for.
void _decode_bands(vips::VImage lazy, const std::shared_ptr<StreamingDecode>& s) {
    VipsRegion* region = vips_region_new(lazy.get_image());
    std::string failure;
    for (int top = 0; top < s->height && failure.empty(); top += STREAM_BAND_ROWS) {
        if (s->abandoned) {
            failure = "cannot decode image: abandoned";
            break;
        }
        VipsRect band{0, top, lazy.width(), std::min(STREAM_BAND_ROWS, s->height - top)};
        if (vips_region_prepare(region, &band) != 0) {
            failure = _vips_reason("cannot decode image");
            break;
        }
        for (int y = band.top; y < band.top + band.height; ++y) {
            std::memcpy(s->pixels.get() + y * s->line_bytes, VIPS_REGION_ADDR(region, 0, y), s->line_bytes);
        }
        _publish_rows(*s, band.top + band.height);
    }
    g_object_unref(region);
    std::lock_guard lock(s->mutex);
    s->ended = true;
    s->failure = failure;
    s->progress.notify_all();
}

// The end of a decode by one of our own readers: readers waiting for rows that will not come are
// told why.
void _end_decode(StreamingDecode& s, std::string failure) {
    std::lock_guard lock(s.mutex);
    s.ended = true;
    s.failure = s.rows_done < s.height && failure.empty() ? "cannot decode image: rows missing" : std::move(failure);
    s.progress.notify_all();
}

// The same for a JPEG that libjpeg can decode straight into the rows, without the loader's
// pipeline in between: as damaged data goes, it lets through what the loader lets through and
// refuses a file cut short.
void _decode_jpeg_rows(const std::shared_ptr<StreamingDecode>& s) {
    std::string failure;
    try {
        jpeg_strips::decode_rows(
            s->bytes.view, s->pixels.get(), s->line_bytes, true, [&s](int rows) { _publish_rows(*s, rows); }, &s->abandoned);
    } catch (const ImageError& e) {
        failure = e.what();
    }
    _end_decode(*s, std::move(failure));
}

// And for the common kind of PNG, which our own reader inflates and unfilters on two threads.
void _decode_png_rows(const std::shared_ptr<StreamingDecode>& s, const png_rows::Header& header) {
    std::string failure;
    try {
        png_rows::decode(
            s->bytes.view, header, s->pixels.get(), [&s](int rows) { _publish_rows(*s, rows); }, &s->abandoned);
    } catch (const ImageError& e) {
        failure = e.what();
    }
    _end_decode(*s, std::move(failure));
}

void _discard_vips_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

void initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("vellorin-server") != 0) {
            throw ImageError(_vips_reason("cannot start libvips"));
        }
        // A server decodes one picture per request; a cache of past operations would only keep
        // their decoded pixels alive after the answer went out.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        // Decoder warnings about damaged input arrive as failures through fail_on; the same text
        // on standard error would be noise outside the request that caused it.
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE), _discard_vips_log, nullptr);
    });
}

std::string_view mode_name(Mode m) {
    switch (m) {
        case Mode::L: return "L";
        case Mode::LA: return "LA";
        case Mode::RGB: return "RGB";
        case Mode::RGBA: return "RGBA";
        case Mode::P:
        case Mode::PA: return "P";
        case Mode::CMYK: return "CMYK";
        case Mode::other: break;
    }
    return "other";
}

Image::Image(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Image::Image(const Image& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Image& Image::operator=(const Image& other) {
    if (this != &other) {
        impl_ = std::make_unique<Impl>(*other.impl_);
    }
    return *this;
}
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
Image::~Image() = default;

Image Image::decode(std::string_view bytes) { return decode(bytes, MAX_PIXELS); }

Image Image::decode(std::string_view bytes, long long max_pixels) {
    initialize();
    const char* loader = bytes.empty() ? nullptr : vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    vips_error_clear();
    std::string format = loader == nullptr ? std::string() : _format_of_loader(loader, bytes);
    if (format.empty()) {
        throw ImageError("cannot identify image file");
    }
    if (format == "BMP") {
        _check_bmp_header(bytes, max_pixels);
    }
    if (format == "PNG") {
        _check_png_complete(bytes);
    }
    auto impl = std::make_unique<Impl>();
    impl->format = format;
    try {
        // Only the header is read here; the pixel count is checked before any pixel is decoded.
        // fail_on makes a truncated or damaged file an error instead of a picture padded with grey.
        vips::VImage lazy = vips::VImage::new_from_buffer(
            bytes.data(), bytes.size(), "",
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
        _check_pixels(lazy.width(), lazy.height(), max_pixels);
        impl->palette = vips_image_get_typeof(lazy.get_image(), "palette-bit-depth") != 0;
        // The loader still reads from `bytes`, which the caller owns only for this call.
        impl->pixels = lazy.copy_memory();
    } catch (const vips::VError& e) {
        _fail("cannot decode image", e);
    }
    if (format == "GIF" && impl->palette && impl->pixels.bands() == 4 && _alpha_opaque(impl->pixels)) {
        // The GIF loader always adds an alpha band; without a transparent index it says nothing.
        impl->pixels = impl->pixels.extract_band(0, vips::VImage::option()->set("n", 3));
    }
    _drop_fields(impl->pixels, false);
    return Image(std::move(impl));
}

Image Image::decode_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ImageError("cannot open image file " + path.string());
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw ImageError("cannot read image file " + path.string());
    }
    return decode(bytes);
}

SharedBytes SharedBytes::of(std::string bytes) {
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    std::string_view view = *owned;
    return {std::move(owned), view};
}

Image Image::decode_streaming(std::string bytes) { return decode_streaming(SharedBytes::of(std::move(bytes)), MAX_PIXELS); }

Image Image::decode_streaming(std::string bytes, long long max_pixels) {
    return decode_streaming(SharedBytes::of(std::move(bytes)), max_pixels);
}

Image Image::decode_streaming(SharedBytes shared, long long max_pixels) {
    initialize();
    const std::string_view bytes = shared.view;
    const char* loader = bytes.empty() ? nullptr : vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    vips_error_clear();
    const std::string format = loader == nullptr ? std::string() : _format_of_loader(loader, bytes);
    if (format != "JPEG" && format != "PNG") {
        return decode(bytes, max_pixels);
    }
    if (format == "PNG") {
        _check_png_complete(bytes);
    }
    auto state = std::make_shared<StreamingDecode>();
    state->bytes = std::move(shared);
    auto impl = std::make_unique<Impl>();
    impl->format = format;
    try {
        vips::VImage lazy = vips::VImage::new_from_buffer(
            state->bytes.view.data(), state->bytes.view.size(), "",
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
        _check_pixels(lazy.width(), lazy.height(), max_pixels);
        impl->palette = vips_image_get_typeof(lazy.get_image(), "palette-bit-depth") != 0;
        state->height = lazy.height();
        state->line_bytes = VIPS_IMAGE_SIZEOF_LINE(lazy.get_image());
        state->pixels.reset(new unsigned char[state->line_bytes * static_cast<std::size_t>(state->height)]);

        VipsImage* out = vips_image_new();
        _copy_header(lazy.get_image(), out);
        if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0 ||
            vips_image_generate(out, nullptr, _generate_streamed, nullptr, state.get(), nullptr) != 0) {
            g_object_unref(out);
            throw ImageError(_vips_reason("cannot decode image"));
        }
        // The pixels' memory lives as long as the picture that reads it.
        g_object_set_data_full(G_OBJECT(out), "vellorin-streamed-decode", new std::shared_ptr<StreamingDecode>(state),
                               [](gpointer p) { delete static_cast<std::shared_ptr<StreamingDecode>*>(p); });
        impl->pixels = vips::VImage(out);
        auto job = std::make_shared<StreamingJob>();
        job->state = state;
        const bool direct_jpeg = format == "JPEG" && lazy.format() == VIPS_FORMAT_UCHAR && (lazy.bands() == 1 || lazy.bands() == 3) &&
                                 jpeg_strips::decodable(state->bytes.view);
        std::optional<png_rows::Header> png = format == "PNG" ? png_rows::accepts(state->bytes.view) : std::nullopt;
        const bool direct_png = png && png->width == lazy.width() && png->height == lazy.height() && png->channels == lazy.bands() &&
                                lazy.format() == VIPS_FORMAT_UCHAR && png->row_bytes() == state->line_bytes;
        if (direct_jpeg) {
            job->worker = std::thread([state] { _decode_jpeg_rows(state); });
        } else if (direct_png) {
            job->worker = std::thread([state, header = *png] { _decode_png_rows(state, header); });
        } else {
            job->worker = std::thread([lazy, state] { _decode_bands(lazy, state); });
        }
        impl->streaming = std::move(job);
    } catch (const vips::VError& e) {
        _fail("cannot decode image", e);
    }
    _drop_fields(impl->pixels, false);
    return Image(std::move(impl));
}

void Image::finish_decoding() const {
    if (!impl_->streaming) {
        return;
    }
    StreamingDecode& s = *impl_->streaming->state;
    std::unique_lock lock(s.mutex);
    s.progress.wait(lock, [&] { return s.ended; });
    if (!s.failure.empty()) {
        throw ImageError(s.failure);
    }
}

int Image::width() const { return impl_->pixels.width(); }
int Image::height() const { return impl_->pixels.height(); }
const std::string& Image::format() const { return impl_->format; }
Mode Image::mode() const { return _mode_of(impl_->pixels, impl_->palette); }
bool Image::has_alpha() const {
    Mode m = mode();
    return m == Mode::LA || m == Mode::RGBA || m == Mode::PA;
}

namespace {
vips::VImage _finished(vips::VImage pixels, bool colour_changed) {
    if (colour_changed) {
        // A profile for other bands than the pixels now have would make the encoders fail.
        pixels = pixels.copy();
        _drop_fields(pixels, true);
    }
    return pixels.copy_memory();
}
}  // namespace

Image Image::converted_for_png(bool* unusual) const {
    if (unusual != nullptr) {
        *unusual = false;
    }
    try {
        const vips::VImage& px = impl_->pixels;
        switch (mode()) {
            case Mode::L: return *this;
            case Mode::RGB:
            case Mode::RGBA:
                if (px.format() == VIPS_FORMAT_UCHAR && px.interpretation() == VIPS_INTERPRETATION_sRGB) {
                    return *this;
                }
                return Image(std::make_unique<Impl>(Impl{_finished(_to_8bit(px, false, true), false), impl_->format, false, nullptr}));
            case Mode::P:
            case Mode::PA:
            case Mode::LA:
                return Image(std::make_unique<Impl>(
                    Impl{_finished(_to_8bit(px, false, true), _is_grey(px.interpretation())), impl_->format, false, nullptr}));
            case Mode::CMYK:
                return Image(std::make_unique<Impl>(Impl{_finished(_to_8bit(px, false, false), true), impl_->format, false, nullptr}));
            case Mode::other: break;
        }
        if (unusual != nullptr) {
            *unusual = true;
        }
        return to_rgb();
    } catch (const vips::VError& e) {
        _fail("cannot convert image", e);
    }
}

Image Image::to_rgb() const {
    const vips::VImage& px = impl_->pixels;
    if (mode() == Mode::RGB && px.format() == VIPS_FORMAT_UCHAR && px.interpretation() == VIPS_INTERPRETATION_sRGB) {
        return *this;
    }
    try {
        bool colour_changed = px.interpretation() != VIPS_INTERPRETATION_sRGB;
        return Image(std::make_unique<Impl>(Impl{_finished(_to_8bit(px, false, false), colour_changed), impl_->format, false, nullptr}));
    } catch (const vips::VError& e) {
        _fail("cannot convert image", e);
    }
}

Image Image::flattened_on_white() const {
    Mode m = mode();
    // Grey with alpha is laid on white without its alpha as the mask, which is what pasting it
    // without a mask gives: the grey values as they are.
    if (m != Mode::RGBA && m != Mode::PA) {
        return to_rgb();
    }
    try {
        vips::VImage rgba = _to_8bit(impl_->pixels, false, true);
        vips::VImage flat = rgba.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}))
                                .cast(VIPS_FORMAT_UCHAR)
                                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        return Image(std::make_unique<Impl>(Impl{_finished(flat, false), impl_->format, false, nullptr}));
    } catch (const vips::VError& e) {
        _fail("cannot flatten image", e);
    }
}

Image Image::resized(int width, int height) const {
    if (width <= 0 || height <= 0) {
        throw ImageError("cannot resize to " + std::to_string(width) + "x" + std::to_string(height));
    }
    try {
        vips::VImage px = impl_->pixels;
        bool alpha = has_alpha();
        VipsBandFormat original = px.format();
        if (alpha) {
            // Premultiplied, so transparent pixels do not bleed their hidden colour into the edges.
            px = px.premultiply();
        }
        double hscale = static_cast<double>(width) / px.width();
        double vscale = static_cast<double>(height) / px.height();
        vips::VImage out = px.resize(hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
        if (out.width() != width || out.height() != height) {
            // Rounding in the scale can leave a pixel over or under; the edge pixels repeat.
            out = out.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        if (alpha) {
            out = out.unpremultiply();
        }
        out = out.cast(original);
        return Image(std::make_unique<Impl>(Impl{_finished(out, false), impl_->format, false, nullptr}));
    } catch (const vips::VError& e) {
        _fail("cannot resize image", e);
    }
}

std::string Image::encode_png(const std::vector<std::pair<std::string, std::string>>& text_chunks) const {
    vips::VImage px = impl_->pixels.copy();
    for (std::size_t i = 0; i < text_chunks.size(); ++i) {
        // pngsave writes each "png-comment-<n>-<key>" field as a text chunk, in the order set.
        std::string name = "png-comment-" + std::to_string(i) + "-" + text_chunks[i].first;
        px.set(name.c_str(), text_chunks[i].second.c_str());
    }
    return _save(px, ".png", vips::VImage::option()->set("compression", 9));
}

std::string Image::encode_jpeg(int quality) const {
    Mode m = mode();
    const Image& rgb = (m == Mode::L || (m == Mode::RGB && impl_->pixels.format() == VIPS_FORMAT_UCHAR)) ? *this : to_rgb();
    const vips::VImage& px = rgb.impl_->pixels;
    jpeg_strips::Rows rows;
    rows.width = px.width();
    rows.height = px.height();
    rows.bands = px.bands();
    if (rgb.impl_->streaming) {
        // The rows as the decoding thread finishes them: the strips start on the top of the
        // picture while the rest is still being decoded.
        std::shared_ptr<StreamingDecode> s = rgb.impl_->streaming->state;
        rows.data = s->pixels.get();
        rows.stride = s->line_bytes;
        rows.wait_for = [s](int n) {
            std::unique_lock lock(s->mutex);
            s->progress.wait(lock, [&] { return s->rows_done >= n || s->ended; });
            if (s->rows_done < n) {
                throw ImageError(s->failure);
            }
        };
    } else {
        // Every picture made here is held in memory, so this hands out its buffer.
        rows.data = static_cast<const unsigned char*>(vips_image_get_data(px.get_image()));
        rows.stride = VIPS_IMAGE_SIZEOF_LINE(px.get_image());
        if (rows.data == nullptr) {
            throw ImageError(_vips_reason("cannot write image"));
        }
    }
    return jpeg_strips::encode(rows, quality, _icc_of(px));
}

Recoded recode_jpeg(std::string_view jpeg, int quality) {
    initialize();
    if (jpeg_strips::decodable(jpeg)) {
        jpeg_strips::Decoded d = jpeg_strips::decode(jpeg, MAX_PIXELS);
        jpeg_strips::Rows rows{d.pixels.get(), d.stride(), d.width, d.height, d.bands, {}};
        return {jpeg_strips::encode(rows, quality, d.icc), d.width, d.height};
    }
    // Anything else (CMYK, say) goes the long way, with its conversions.
    Image decoded = Image::decode(jpeg);
    return {decoded.encode_jpeg(quality), decoded.width(), decoded.height()};
}

std::string Image::encode(std::string_view format) const {
    if (format == "PNG") {
        return encode_png();
    }
    if (format == "JPEG") {
        return encode_jpeg(75);
    }
    if (format == "WEBP") {
        return _save(impl_->pixels, ".webp", vips::VImage::option()->set("Q", 80));
    }
    if (format == "GIF") {
        return _save(impl_->pixels, ".gif", vips::VImage::option());
    }
    if (format == "TIFF") {
        return _save(impl_->pixels, ".tif", vips::VImage::option());
    }
    if (format == "BMP") {
        vips::VImage px = impl_->pixels;
        return _save(px, ".bmp", vips::VImage::option());
    }
    throw ImageError("cannot write image: unknown format " + std::string(format));
}

}  // namespace vellorin::image
