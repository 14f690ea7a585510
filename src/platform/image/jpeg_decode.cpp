// The decoding side of the strips: libjpeg reading into rows, and files of the encoder's making
// decoded range by range on the kept threads.
#include "platform/image/image.h"
#include "platform/image/jpeg_shared.h"
#include "platform/image/jpeg_strips.h"
#include "platform/image/workers.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jerror.h>

namespace vellorin::image::jpeg_strips {

namespace {

struct DecodeJob {
    const char* data;
    std::size_t size;
    long long max_pixels;
    // Filled on the way: the size and bands once the header is read, then the rows.
    int width;
    int height;
    int bands;
    int skip_rows;  // rows decoded and dropped at the top
    int keep_rows;  // rows then written to `out`
    unsigned char* out;
    std::size_t out_stride;
    JOCTET* icc;  // malloc'd by libjpeg when asked for and present
    unsigned icc_size;
    bool want_icc;
    bool header_only;
    bool unsupported;
    bool too_large;
    bool lenient;
    const std::function<void(int)>* rows_done;
    const std::atomic<bool>* abandoned;
    bool stopped;
};

bool _decode_rows(DecodeJob* job, ErrorJump* err, unsigned char* scratch_row) {
    jpeg_decompress_struct d;
    d.err = error_manager(*err);
    err->lenient = job->lenient;
    if (setjmp(err->jump) != 0) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(job->data), static_cast<unsigned long>(job->size));
    if (job->want_icc) {
        jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
    }
    jpeg_read_header(&d, TRUE);
    if (d.jpeg_color_space != JCS_GRAYSCALE && d.jpeg_color_space != JCS_YCbCr) {
        job->unsupported = true;
        jpeg_destroy_decompress(&d);
        return true;
    }
    if (static_cast<long long>(d.image_width) * d.image_height > job->max_pixels) {
        job->too_large = true;
        jpeg_destroy_decompress(&d);
        return true;
    }
    job->width = static_cast<int>(d.image_width);
    job->height = static_cast<int>(d.image_height);
    job->bands = d.jpeg_color_space == JCS_GRAYSCALE ? 1 : 3;
    if (job->want_icc) {
        jpeg_read_icc_profile(&d, &job->icc, &job->icc_size);
    }
    if (job->header_only) {
        jpeg_destroy_decompress(&d);
        return true;
    }
    d.out_color_space = job->bands == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_start_decompress(&d);
    int reported = 0;
    while (d.output_scanline < d.output_height) {
        const int y = static_cast<int>(d.output_scanline);
        JSAMPROW row = scratch_row;
        if (y >= job->skip_rows && y < job->skip_rows + job->keep_rows) {
            row = job->out + static_cast<std::size_t>(y - job->skip_rows) * job->out_stride;
        }
        jpeg_read_scanlines(&d, &row, 1);
        const int done = static_cast<int>(d.output_scanline);
        if (job->rows_done != nullptr && (done - reported >= 16 || done == static_cast<int>(d.output_height))) {
            if (job->abandoned != nullptr && job->abandoned->load()) {
                job->stopped = true;
                jpeg_destroy_decompress(&d);
                return true;
            }
            // Rows are final once read, except that the last call must follow the end of the
            // data: a file cut short is only noticed there.
            if (done < static_cast<int>(d.output_height)) {
                (*job->rows_done)(done);
                reported = done;
            }
        }
    }
    jpeg_finish_decompress(&d);
    if (job->rows_done != nullptr) {
        (*job->rows_done)(static_cast<int>(d.output_height));
    }
    jpeg_destroy_decompress(&d);
    return true;
}

DecodeJob _job(std::string_view jpeg, long long max_pixels) {
    DecodeJob job{};
    job.data = jpeg.data();
    job.size = jpeg.size();
    job.max_pixels = max_pixels;
    return job;
}

// A file of `encode`'s making: a baseline frame of one interleaved scan (or one grey component)
// with a restart marker at every MCU row. Returns the offsets of the markers' data starts.
bool _restart_rows(std::string_view b, const Layout& l, int width, int height, int bands, std::vector<std::size_t>& starts) {
    if (static_cast<unsigned char>(b[l.sof + 1]) != 0xC0) {
        return false;
    }
    // DRI somewhere in the header, with one MCU row an interval.
    const int mcu = mcu_height(bands);
    const std::size_t mcus_per_row = static_cast<std::size_t>((width + mcu - 1) / mcu);
    bool interval_ok = false;
    for (std::size_t at = 2; at + 4 <= l.scan_start;) {
        if (static_cast<unsigned char>(b[at]) != 0xFF) {
            return false;
        }
        const unsigned char marker = static_cast<unsigned char>(b[at + 1]);
        const std::size_t length = be16(b, at + 2);
        if (marker == 0xDD && length == 4 && at + 6 <= l.scan_start) {
            interval_ok = be16(b, at + 4) == mcus_per_row;
        }
        // Colour must be 2x2 luma over 1x1 chroma, as the MCU height above assumes.
        if (marker == 0xC0 && bands == 3) {
            if (length < 8 + 9 || static_cast<unsigned char>(b[at + 9]) != 3 || static_cast<unsigned char>(b[at + 11]) != 0x22 ||
                static_cast<unsigned char>(b[at + 14]) != 0x11 || static_cast<unsigned char>(b[at + 17]) != 0x11) {
                return false;
            }
        }
        if (marker == 0xC0 && bands == 1) {
            if (length < 8 + 3 || static_cast<unsigned char>(b[at + 9]) != 1 || static_cast<unsigned char>(b[at + 11]) != 0x11) {
                return false;
            }
        }
        at += 2 + length;
    }
    if (!interval_ok) {
        return false;
    }
    const std::size_t mcu_rows = static_cast<std::size_t>((height + mcu - 1) / mcu);
    starts.clear();
    starts.push_back(l.scan_start);
    for (std::size_t at = l.scan_start; at + 1 < l.scan_end;) {
        const void* hit = std::memchr(b.data() + at, 0xFF, l.scan_end - at);
        if (hit == nullptr) {
            break;
        }
        at = static_cast<std::size_t>(static_cast<const char*>(hit) - b.data());
        if (at + 1 >= l.scan_end) {
            break;
        }
        const unsigned char marker = static_cast<unsigned char>(b[at + 1]);
        if (marker >= 0xD0 && marker <= 0xD7) {
            starts.push_back(at + 2);
        } else if (marker != 0x00) {
            return false;
        }
        at += 2;
    }
    return starts.size() == mcu_rows;
}

constexpr int DECODE_RANGE_MCU_ROWS = 8;

}  // namespace

void decode_rows(std::string_view jpeg, unsigned char* out, std::size_t stride, bool lenient, const std::function<void(int)>& rows_done,
                 const std::atomic<bool>* abandoned) {
    DecodeJob job = _job(jpeg, MAX_PIXELS);
    job.keep_rows = JPEG_MAX_DIMENSION;
    job.out = out;
    job.out_stride = stride;
    job.lenient = lenient;
    job.rows_done = &rows_done;
    job.abandoned = abandoned;
    ErrorJump err;
    if (!_decode_rows(&job, &err, nullptr)) {
        fail("cannot decode image", err);
    }
    if (job.unsupported || job.too_large) {
        throw ImageError("cannot decode image: unsupported JPEG");
    }
    if (job.stopped) {
        throw ImageError("cannot decode image: abandoned");
    }
}

bool decodable(std::string_view jpeg) {
    DecodeJob job = _job(jpeg, MAX_PIXELS);
    job.header_only = true;
    job.lenient = true;  // whether the pixels may be damaged is for the decode to say
    ErrorJump err;
    const bool read = _decode_rows(&job, &err, nullptr);
    std::free(job.icc);
    return read && !job.unsupported && !job.too_large;
}

Decoded decode(std::string_view jpeg, long long max_pixels) {
    DecodeJob head = _job(jpeg, max_pixels);
    head.header_only = true;
    head.want_icc = true;
    ErrorJump err;
    if (!_decode_rows(&head, &err, nullptr)) {
        std::free(head.icc);
        fail("cannot decode image", err);
    }
    Decoded out;
    if (head.icc != nullptr) {
        out.icc.assign(reinterpret_cast<const char*>(head.icc), head.icc_size);
        std::free(head.icc);
    }
    if (head.unsupported) {
        throw ImageError("cannot decode image: unsupported JPEG colour space");
    }
    if (head.too_large) {
        throw ImageError("image too large: exceeds " + std::to_string(max_pixels) + " pixels");
    }
    out.width = head.width;
    out.height = head.height;
    out.bands = head.bands;
    const std::size_t stride = out.stride();
    out.pixels.reset(new unsigned char[stride * static_cast<std::size_t>(out.height)]);
    unsigned char* pixels = out.pixels.get();

    Layout layout;
    std::vector<std::size_t> starts;
    const int mcu = mcu_height(out.bands);
    const int mcu_rows = (out.height + mcu - 1) / mcu;
    if (mcu_rows <= DECODE_RANGE_MCU_ROWS || !find_layout(jpeg, layout) ||
        !_restart_rows(jpeg, layout, out.width, out.height, out.bands, starts)) {
        DecodeJob job = _job(jpeg, max_pixels);
        job.keep_rows = out.height;
        job.out = pixels;
        job.out_stride = stride;
        std::vector<unsigned char> scratch(stride);
        if (!_decode_rows(&job, &err, scratch.data())) {
            fail("cannot decode image", err);
        }
        return out;
    }

    // Each range of MCU rows is decoded as a file of its own: the headers with the frame's height
    // cut to the rows taken, then those rows' data. One MCU row more on each side gives the
    // chroma upsampling the neighbours it reads, so the rows kept match a decode of the whole.
    const std::string_view header = jpeg.substr(0, layout.scan_start);
    const int ranges = (mcu_rows + DECODE_RANGE_MCU_ROWS - 1) / DECODE_RANGE_MCU_ROWS;
    parallel_for(ranges, [&](int r) {
        const int first = r * DECODE_RANGE_MCU_ROWS;
        const int last = std::min(mcu_rows, first + DECODE_RANGE_MCU_ROWS);  // exclusive
        const int from = std::max(0, first - 1);
        const int to = std::min(mcu_rows, last + 1);
        const int top_pixel = from * mcu;
        const int bottom_pixel = std::min(out.height, to * mcu);
        std::string part;
        const std::size_t data_end =
            static_cast<std::size_t>(to) < starts.size() ? starts[static_cast<std::size_t>(to)] - 2 : layout.scan_end;
        part.reserve(header.size() + (data_end - starts[static_cast<std::size_t>(from)]) + 2);
        part.append(header);
        put_be16(part, layout.sof + 5, static_cast<unsigned>(bottom_pixel - top_pixel));
        int next_marker = 0;
        append_renumbered(part, jpeg.substr(starts[static_cast<std::size_t>(from)], data_end - starts[static_cast<std::size_t>(from)]),
                          next_marker);
        part.append("\xFF\xD9", 2);
        DecodeJob job = _job(part, max_pixels);
        job.skip_rows = (first - from) * mcu;
        job.keep_rows = std::min(out.height, last * mcu) - first * mcu;
        job.out = pixels + static_cast<std::size_t>(first * mcu) * stride;
        job.out_stride = stride;
        std::vector<unsigned char> scratch(stride);
        ErrorJump part_err;
        if (!_decode_rows(&job, &part_err, scratch.data())) {
            fail("cannot decode image", part_err);
        }
        if (job.width != out.width || job.bands != out.bands) {
            throw ImageError("cannot decode image: inconsistent restart intervals");
        }
    });
    return out;
}

}  // namespace vellorin::image::jpeg_strips
