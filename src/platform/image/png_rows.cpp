#include "platform/image/png_rows.h"

#include "platform/image/image.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vellorin::image::png_rows {

namespace {

constexpr std::string_view SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
constexpr std::uint32_t MAX_DIMENSION = 0x7fffffffu;

// The inflated stream passes from the inflating thread to the unfiltering one through a few
// fixed slots, so the memory besides `out` stays the same whatever the picture's size, and each
// slot is still large enough that handing it over costs nothing next to filling it.
constexpr int RING_SLOTS = 4;
constexpr std::size_t SLOT_BYTES = 256u << 10;
// Rows are reported every few rows, so a reader of the top rows waits for little more; narrow
// rows are reported in larger steps, so the report never costs more than the rows.
constexpr int PROGRESS_ROWS = 8;
constexpr std::size_t PROGRESS_BYTES = 64u << 10;
// The general decoder ignores data after the last row. This reader reads on to the end of the
// stream to check its checksum, but only this far: a small picture with gigabytes of inflated
// padding behind it would otherwise cost seconds the general decoder never spends.
constexpr std::size_t MAX_EXTRA_BYTES = 1u << 20;

std::uint32_t _be32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 | static_cast<std::uint32_t>(p[2]) << 8 |
           static_cast<std::uint32_t>(p[3]);
}

struct Chunk {
    std::uint32_t length = 0;
    std::string_view type;
    const unsigned char* data = nullptr;  // `length` bytes, then the CRC
};

// The chunk at `at` when it lies wholly inside the bytes.
std::optional<Chunk> _chunk_at(std::string_view bytes, std::size_t at) {
    if (at > bytes.size() || bytes.size() - at < 12) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    const std::uint32_t length = _be32(p);
    if (length > bytes.size() - at - 12) {
        return std::nullopt;
    }
    return Chunk{length, bytes.substr(at + 4, 4), p + 8};
}

bool _crc_ok(const Chunk& c) {
    // The CRC covers the type and the data.
    return crc32_gzip_refl(0, c.data - 4, std::uint64_t{c.length} + 4) == _be32(c.data + c.length);
}

// Chunks before the first IDAT that the general decoder ignores for the pixels. Every other
// chunk known to change what the samples mean (PLTE, tRNS, iCCP, sBIT, ...) and every unknown
// critical chunk sends the file to the general decoder; unknown ancillary chunks are ignored by
// definition.
bool _harmless_before_pixels(std::string_view type) {
    static constexpr std::array<std::string_view, 11> HARMLESS{"gAMA", "cHRM", "sRGB", "pHYs", "tEXt", "zTXt",
                                                               "iTXt", "eXIf", "bKGD", "tIME", "hIST"};
    if (std::find(HARMLESS.begin(), HARMLESS.end(), type) != HARMLESS.end()) {
        return true;
    }
    static constexpr std::array<std::string_view, 6> MEANINGFUL{"tRNS", "iCCP", "sBIT", "sPLT", "cICP", "mDCv"};
    if (std::find(MEANINGFUL.begin(), MEANINGFUL.end(), type) != MEANINGFUL.end()) {
        return false;
    }
    const bool ancillary = (static_cast<unsigned char>(type[0]) & 0x20) != 0;
    return ancillary;
}

int _channels_of(unsigned colour_type) {
    switch (colour_type) {
        case 0: return 1;
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 0;
    }
}

// ---- Row filters -------------------------------------------------------------------------------
// Each row is undone in place in `out`: the left neighbour is read back from the bytes just
// written and the row above is the previous row of `out`, so a row may arrive in pieces at any
// byte and no row-sized scratch is needed. Within a piece the whole pixels run through loops
// that keep the left pixel in registers (the filters are sequential along a row); bytes of a
// pixel split between two pieces take the byte-wise form.

enum Filter : unsigned char { NONE = 0, SUB = 1, UP = 2, AVERAGE = 3, PAETH = 4 };

inline unsigned _paeth(unsigned a, unsigned b, unsigned c) {
    const int pa = std::abs(static_cast<int>(b) - static_cast<int>(c));
    const int pb = std::abs(static_cast<int>(a) - static_cast<int>(c));
    const int pc = std::abs(static_cast<int>(a) + static_cast<int>(b) - 2 * static_cast<int>(c));
    const unsigned bc = pb <= pc ? b : c;
    return pa <= pb && pa <= pc ? a : bc;
}

// One byte at row offset i; `src` is the filtered byte, `dst` the row being written (offsets
// below i already final), `up` the row above or nullptr on the first row.
template <int BPP>
inline unsigned char _unfilter_byte(Filter f, unsigned char src, const unsigned char* up, unsigned char* dst, std::size_t i) {
    const unsigned a = i >= BPP ? dst[i - BPP] : 0;
    const unsigned b = up != nullptr ? up[i] : 0;
    const unsigned c = up != nullptr && i >= BPP ? up[i - BPP] : 0;
    switch (f) {
        case NONE: return src;
        case SUB: return static_cast<unsigned char>(src + a);
        case UP: return static_cast<unsigned char>(src + b);
        case AVERAGE: return static_cast<unsigned char>(src + ((a + b) >> 1));
        case PAETH: return static_cast<unsigned char>(src + _paeth(a, b, c));
    }
    return src;
}

// Whole pixels from row offset `i` (a multiple of BPP) to `end`.
template <int BPP>
void _unfilter_pixels(Filter f, const unsigned char* src, const unsigned char* up, unsigned char* dst, std::size_t i, std::size_t end) {
    if (f == NONE) {
        std::memcpy(dst + i, src, end - i);
        return;
    }
    if (f == UP && up != nullptr) {
        for (std::size_t k = i; k < end; ++k) {
            dst[k] = static_cast<unsigned char>(src[k - i] + up[k]);
        }
        return;
    }
    if (f == UP) {  // the first row: the row above is zero
        std::memcpy(dst + i, src, end - i);
        return;
    }
    std::array<unsigned, BPP> a{};  // the left pixel
    std::array<unsigned, BPP> c{};  // the pixel above it
    if (i >= BPP) {
        for (int k = 0; k < BPP; ++k) {
            a[k] = dst[i - BPP + k];
            c[k] = up != nullptr ? up[i - BPP + k] : 0;
        }
    }
    if (f == SUB || (f == PAETH && up == nullptr)) {  // Paeth over a zero row above picks the left pixel
        for (; i < end; i += BPP, src += BPP) {
            for (int k = 0; k < BPP; ++k) {
                a[k] = (src[k] + a[k]) & 0xffu;
                dst[i + k] = static_cast<unsigned char>(a[k]);
            }
        }
    } else if (f == AVERAGE && up == nullptr) {
        for (; i < end; i += BPP, src += BPP) {
            for (int k = 0; k < BPP; ++k) {
                a[k] = (src[k] + (a[k] >> 1)) & 0xffu;
                dst[i + k] = static_cast<unsigned char>(a[k]);
            }
        }
    } else if (f == AVERAGE) {
        for (; i < end; i += BPP, src += BPP) {
            for (int k = 0; k < BPP; ++k) {
                a[k] = (src[k] + ((a[k] + up[i + k]) >> 1)) & 0xffu;
                dst[i + k] = static_cast<unsigned char>(a[k]);
            }
        }
    } else {  // PAETH with a row above
        for (; i < end; i += BPP, src += BPP) {
            for (int k = 0; k < BPP; ++k) {
                const unsigned b = up[i + k];
                a[k] = (src[k] + _paeth(a[k], b, c[k])) & 0xffu;
                c[k] = b;
                dst[i + k] = static_cast<unsigned char>(a[k]);
            }
        }
    }
}

// Row offsets [begin, end) of one row from the filtered bytes at `src`.
template <int BPP>
void _unfilter_span(Filter f, const unsigned char* src, const unsigned char* up, unsigned char* dst, std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    for (; i < end && i % BPP != 0; ++i) {
        dst[i] = _unfilter_byte<BPP>(f, src[i - begin], up, dst, i);
    }
    const std::size_t whole_end = i + (end - i) / BPP * BPP;
    if (whole_end > i) {
        _unfilter_pixels<BPP>(f, src + (i - begin), up, dst, i, whole_end);
        i = whole_end;
    }
    for (; i < end; ++i) {
        dst[i] = _unfilter_byte<BPP>(f, src[i - begin], up, dst, i);
    }
}

void _unfilter(int channels, Filter f, const unsigned char* src, const unsigned char* up, unsigned char* dst, std::size_t begin,
               std::size_t end) {
    switch (channels) {
        case 1: return _unfilter_span<1>(f, src, up, dst, begin, end);
        case 2: return _unfilter_span<2>(f, src, up, dst, begin, end);
        case 3: return _unfilter_span<3>(f, src, up, dst, begin, end);
        default: return _unfilter_span<4>(f, src, up, dst, begin, end);
    }
}

// ---- The two stages ----------------------------------------------------------------------------

// Slots filled by the inflating thread and emptied, in order, by the unfiltering one.
struct Ring {
    std::array<std::unique_ptr<unsigned char[]>, RING_SLOTS> slots;
    std::array<std::size_t, RING_SLOTS> sizes{};
    std::mutex mutex;
    std::condition_variable filled_cv;
    std::condition_variable emptied_cv;
    std::uint64_t filled = 0;   // slots handed over so far
    std::uint64_t emptied = 0;  // slots given back so far
    bool ended = false;         // the inflating thread hands over nothing more
    std::string failure;        // why it ended early; empty when the stream ended well
    bool stop = false;          // the unfiltering side wants no more
};

[[noreturn]] void _fail(const std::string& reason) { throw ImageError("cannot decode image: " + reason); }

// Walks the IDAT chunks from `at` (the first one) and inflates them as one zlib stream into the
// ring; the stream's Adler-32 is checked by the inflater. Runs on a thread of its own: every
// failure ends up in ring.failure, never as an exception out of the thread.
class Inflater {
public:
    Inflater(std::string_view bytes, std::size_t first_idat, Ring& ring, const std::atomic<bool>* abandoned)
        : bytes_(bytes), at_(first_idat), ring_(ring), abandoned_(abandoned), state_(std::make_unique<inflate_state>()) {
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_ZLIB;
    }

    void run() {
        try {
            fill_slots();
        } catch (const std::exception& e) {
            failure_ = e.what();
        }
        std::lock_guard lock(ring_.mutex);
        ring_.ended = true;
        ring_.failure = std::move(failure_);
        ring_.filled_cv.notify_all();
    }

private:
    void fill_slots() {
        for (std::uint64_t n = 0;; ++n) {
            {
                std::unique_lock lock(ring_.mutex);
                ring_.emptied_cv.wait(lock, [&] { return ring_.stop || ring_.filled - ring_.emptied < RING_SLOTS; });
                if (ring_.stop) {
                    return;
                }
            }
            const int slot = static_cast<int>(n % RING_SLOTS);
            const std::size_t size = fill(ring_.slots[slot].get());
            std::lock_guard lock(ring_.mutex);
            ring_.sizes[slot] = size;
            ++ring_.filled;
            ring_.filled_cv.notify_all();
            if (finished_ || !failure_.empty()) {
                return;
            }
        }
    }

    // Inflates into one slot until it is full, the stream ended or it failed (failure_ says why);
    // returns the bytes written. What came before a failure is handed over all the same, so the
    // rows before the damage are done, though never reported as the whole picture.
    std::size_t fill(unsigned char* slot) {
        inflate_state& s = *state_;
        s.next_out = slot;
        s.avail_out = static_cast<std::uint32_t>(SLOT_BYTES);
        try {
            while (s.avail_out > 0) {
                if (abandoned_ != nullptr && abandoned_->load(std::memory_order_relaxed)) {
                    _fail("the decode was abandoned");
                }
                if (s.avail_in == 0) {
                    next_idat();
                }
                const std::uint32_t in_before = s.avail_in;
                const std::uint32_t out_before = s.avail_out;
                const int r = isal_inflate(&s);
                if (r == ISAL_INCORRECT_CHECKSUM) {
                    _fail("the PNG's compressed data fails its checksum");
                }
                if (r != ISAL_DECOMP_OK) {
                    _fail("the PNG's compressed data is damaged");
                }
                if (s.block_state == ISAL_BLOCK_FINISH) {
                    // Whatever follows the stream, in this IDAT or later ones, the general decoder
                    // ignores too.
                    finished_ = true;
                    break;
                }
                if (s.avail_in == in_before && s.avail_out == out_before && s.avail_in > 0) {
                    _fail("the PNG's compressed data is damaged");  // no progress on data it holds
                }
            }
        } catch (const ImageError& e) {
            failure_ = e.what();
        }
        return SLOT_BYTES - s.avail_out;
    }

    // Makes the next IDAT's data the inflater's input, checking its CRC first.
    void next_idat() {
        const std::optional<Chunk> c = _chunk_at(bytes_, at_);
        if (!c || c->type != "IDAT") {
            _fail("the PNG data is truncated");
        }
        if (!_crc_ok(*c)) {
            _fail("a PNG IDAT chunk has a bad CRC");
        }
        state_->next_in = const_cast<unsigned char*>(c->data);  // read only, despite the type
        state_->avail_in = c->length;
        at_ += 12 + std::size_t{c->length};
    }

    std::string_view bytes_;
    std::size_t at_;
    Ring& ring_;
    const std::atomic<bool>* abandoned_;
    std::unique_ptr<inflate_state> state_;  // about 90 KB with its window and tables
    bool finished_ = false;
    std::string failure_;
};

// Takes the inflated stream in pieces and writes the rows into `out`.
class Unfilterer {
public:
    Unfilterer(const Header& h, unsigned char* out, const std::function<void(int)>& rows_done)
        : h_(h),
          out_(out),
          row_bytes_(h.row_bytes()),
          rows_done_(rows_done),
          step_(static_cast<int>(std::max<std::size_t>(PROGRESS_ROWS, PROGRESS_BYTES / row_bytes_))) {}

    // Consumes `n` stream bytes; returns how many fell after the last row.
    std::size_t take(const unsigned char* p, std::size_t n) {
        while (n > 0 && row_ < h_.height) {
            if (!have_filter_) {
                if (*p > PAETH) {
                    _fail("PNG row " + std::to_string(row_) + " has an unknown filter type " + std::to_string(*p));
                }
                filter_ = static_cast<Filter>(*p);
                have_filter_ = true;
                ++p;
                --n;
                continue;
            }
            const std::size_t k = std::min(n, row_bytes_ - col_);
            unsigned char* dst = out_ + static_cast<std::size_t>(row_) * row_bytes_;
            const unsigned char* up = row_ > 0 ? dst - row_bytes_ : nullptr;
            _unfilter(h_.channels, filter_, p, up, dst, col_, col_ + k);
            col_ += k;
            p += k;
            n -= k;
            if (col_ == row_bytes_) {
                ++row_;
                col_ = 0;
                have_filter_ = false;
                // The last row is reported only once the stream proved whole.
                if (row_ % step_ == 0 && row_ < h_.height) {
                    rows_done_(row_);
                }
            }
        }
        return n;
    }

    int rows() const { return row_; }

private:
    Header h_;
    unsigned char* out_;
    std::size_t row_bytes_;
    const std::function<void(int)>& rows_done_;
    int step_;
    int row_ = 0;
    std::size_t col_ = 0;
    bool have_filter_ = false;
    Filter filter_ = NONE;
};

// Stops the inflating thread and joins it on every way out of decode.
struct InflaterThread {
    Ring& ring;
    std::thread thread;
    void stop_and_join() {
        if (thread.joinable()) {
            {
                std::lock_guard lock(ring.mutex);
                ring.stop = true;
                ring.emptied_cv.notify_all();
            }
            thread.join();
        }
    }
    ~InflaterThread() { stop_and_join(); }
};

// The offset of the first IDAT; the chunks before it were checked by `accepts`.
std::size_t _first_idat(std::string_view bytes) {
    std::size_t at = SIGNATURE.size();
    while (at <= bytes.size() && bytes.size() - at >= 8) {
        const std::string_view type = bytes.substr(at + 4, 4);
        if (type == "IDAT") {
            return at;
        }
        if (type == "IEND") {
            break;
        }
        at += 12 + std::size_t{_be32(reinterpret_cast<const unsigned char*>(bytes.data()) + at)};
    }
    _fail("the PNG has no image data");
}

}  // namespace

std::optional<Header> accepts(std::string_view bytes) {
    if (!bytes.starts_with(SIGNATURE)) {
        return std::nullopt;
    }
    std::size_t at = SIGNATURE.size();
    const std::optional<Chunk> ihdr = _chunk_at(bytes, at);
    if (!ihdr || ihdr->type != "IHDR" || ihdr->length != 13 || !_crc_ok(*ihdr)) {
        return std::nullopt;
    }
    const unsigned char* d = ihdr->data;
    const std::uint32_t width = _be32(d);
    const std::uint32_t height = _be32(d + 4);
    const unsigned depth = d[8];
    const unsigned colour_type = d[9];
    const int channels = _channels_of(colour_type);
    if (width == 0 || height == 0 || width > MAX_DIMENSION || height > MAX_DIMENSION || depth != 8 || channels == 0 || d[10] != 0 ||
        d[11] != 0 || d[12] != 0) {
        return std::nullopt;
    }
    at += 12 + std::size_t{ihdr->length};
    for (;;) {
        // The image data itself is checked by decode, which can say what is wrong with it.
        if (bytes.size() - at >= 8 && (bytes.substr(at + 4, 4) == "IDAT" || bytes.substr(at + 4, 4) == "IEND")) {
            break;
        }
        const std::optional<Chunk> c = _chunk_at(bytes, at);
        // A chunk with a bad CRC is one the general decoder may skip or refuse: its call.
        if (!c || !_crc_ok(*c) || !_harmless_before_pixels(c->type)) {
            return std::nullopt;
        }
        at += 12 + std::size_t{c->length};
    }
    return Header{static_cast<int>(width), static_cast<int>(height), channels};
}

void decode(std::string_view bytes, const Header& header, unsigned char* out, const std::function<void(int)>& rows_done,
            const std::atomic<bool>* abandoned) {
    const std::size_t first_idat = _first_idat(bytes);
    Ring ring;
    for (auto& slot : ring.slots) {
        slot.reset(new unsigned char[SLOT_BYTES]);
    }
    Inflater inflater(bytes, first_idat, ring, abandoned);
    InflaterThread worker{ring, std::thread([&inflater] { inflater.run(); })};

    Unfilterer rows(header, out, rows_done);
    std::size_t extra = 0;
    bool cut_short = false;
    for (std::uint64_t n = 0;; ++n) {
        std::size_t size = 0;
        {
            std::unique_lock lock(ring.mutex);
            ring.filled_cv.wait(lock, [&] { return ring.filled > n || ring.ended; });
            if (ring.filled <= n) {
                break;  // ended, and every slot it handed over is done
            }
            size = ring.sizes[n % RING_SLOTS];
        }
        if (abandoned != nullptr && abandoned->load(std::memory_order_relaxed)) {
            _fail("the decode was abandoned");
        }
        const unsigned char* slot = ring.slots[n % RING_SLOTS].get();
        extra += rows.take(slot, size);
        {
            std::lock_guard lock(ring.mutex);
            ++ring.emptied;
            ring.emptied_cv.notify_all();
        }
        if (extra > MAX_EXTRA_BYTES) {
            cut_short = true;  // the picture is whole; the rest is not read (see MAX_EXTRA_BYTES)
            break;
        }
    }
    worker.stop_and_join();
    if (!cut_short && !ring.failure.empty()) {
        throw ImageError(ring.failure);
    }
    if (rows.rows() < header.height) {
        _fail("the PNG data ends after " + std::to_string(rows.rows()) + " of " + std::to_string(header.height) + " rows");
    }
    rows_done(header.height);
}

}  // namespace vellorin::image::png_rows
