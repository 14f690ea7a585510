#include "platform/image/jpeg_strips.h"

#include "platform/image/image.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

namespace vellorin::image::jpeg_strips {

namespace {

// libjpeg reports failures through a callback that must not return. The calls below run between a
// setjmp and that callback's longjmp, in functions that hold nothing needing a destructor, so the
// jump skips no C++ clean-up; C++ exceptions never cross libjpeg's frames.
struct ErrorJump {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool failed;
    bool lenient;  // only a file cut short fails
};

void _error_exit(j_common_ptr c) {
    auto* e = reinterpret_cast<ErrorJump*>(c->err);
    (*c->err->format_message)(c, e->message);
    e->failed = true;
    std::longjmp(e->jump, 1);
}

// Warnings about damaged data (level -1) fail the decode: a picture with made-up blocks must not
// be stored as if it were the one sent. A lenient decode lets libjpeg's repairs through, as the
// general decoder does for uploads, and stops only at a file cut short. Trace messages are dropped.
void _emit_message(j_common_ptr c, int level) {
    auto* e = reinterpret_cast<ErrorJump*>(c->err);
    if (level < 0 && (!e->lenient || c->err->msg_code == JWRN_JPEG_EOF)) {
        _error_exit(c);
    }
}

jpeg_error_mgr* _error_manager(ErrorJump& e) {
    jpeg_std_error(&e.pub);
    e.pub.error_exit = _error_exit;
    e.pub.emit_message = _emit_message;
    e.message[0] = '\0';
    e.failed = false;
    e.lenient = false;
    return &e.pub;
}

// Output into a malloc'd buffer that this code owns in every outcome (libjpeg's own memory
// destination leaves the caller a stale pointer when a failure comes after it grew).
struct MemoryDestination {
    jpeg_destination_mgr pub;
    unsigned char* buffer;
    std::size_t capacity;
    std::size_t length;
};

void _dest_init(j_compress_ptr c) {
    auto* d = reinterpret_cast<MemoryDestination*>(c->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = d->capacity;
}

boolean _dest_grow(j_compress_ptr c) {
    auto* d = reinterpret_cast<MemoryDestination*>(c->dest);
    std::size_t bigger = d->capacity * 2;
    auto* grown = static_cast<unsigned char*>(std::realloc(d->buffer, bigger));
    if (grown == nullptr) {
        c->err->msg_code = JERR_OUT_OF_MEMORY;
        (*c->err->error_exit)(reinterpret_cast<j_common_ptr>(c));
    }
    d->buffer = grown;
    d->pub.next_output_byte = grown + d->capacity;
    d->pub.free_in_buffer = bigger - d->capacity;
    d->capacity = bigger;
    return TRUE;
}

void _dest_term(j_compress_ptr c) {
    auto* d = reinterpret_cast<MemoryDestination*>(c->dest);
    d->length = d->capacity - d->pub.free_in_buffer;
}

// Freed with std::free whatever happened; `length` is valid after a successful finish.
struct Output {
    MemoryDestination dest{};
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    explicit Output(std::size_t expected) {
        dest.capacity = std::max<std::size_t>(expected, 1 << 16);
        dest.buffer = static_cast<unsigned char*>(std::malloc(dest.capacity));
        if (dest.buffer == nullptr) {
            throw std::bad_alloc();
        }
        dest.pub.init_destination = _dest_init;
        dest.pub.empty_output_buffer = _dest_grow;
        dest.pub.term_destination = _dest_term;
    }
    ~Output() { std::free(dest.buffer); }
    std::string_view bytes() const { return {reinterpret_cast<const char*>(dest.buffer), dest.length}; }
};

[[noreturn]] void _fail(const char* what, const ErrorJump& e) {
    throw ImageError(std::string(what) + ": " + (e.message[0] != '\0' ? e.message : "libjpeg failed"));
}

constexpr int STRIP_MCU_ROWS_COLOUR = 8;  // 128 pixel rows
constexpr int STRIP_MCU_ROWS_GREY = 16;   // 128 pixel rows

int _mcu_height(int bands) { return bands == 3 ? 16 : 8; }

// A batch of calls fn(0) .. fn(n - 1), claimed one index at a time by whoever helps.
struct Batch {
    std::function<void(int)> fn;
    int n = 0;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable finished;
    int remaining = 0;  // under `mutex`
    std::exception_ptr first;

    // Runs claimed indices until none is left; after the first failure the rest are claimed
    // without being run.
    void help() {
        for (int i = next++; i < n; i = next++) {
            std::exception_ptr error;
            if (!failed) {
                try {
                    fn(i);
                } catch (...) {
                    error = std::current_exception();
                    failed = true;
                }
            }
            std::lock_guard lock(mutex);
            if (error && !first) {
                first = error;
            }
            if (--remaining == 0) {
                finished.notify_all();
            }
        }
    }
};

// Threads kept for the process: starting a thread costs about a tenth of a millisecond here, and an
// upload's encodings and decodings would start a few hundred.
class Workers {
public:
    static Workers& shared() {
        static Workers workers;
        return workers;
    }

    // Runs fn(0) .. fn(n - 1) on the workers and the calling thread and returns when every call has
    // returned, throwing the first failure. The caller works on its own batch too, so a batch
    // always finishes even when every worker is busy with others.
    void run(int n, std::function<void(int)> fn) {
        if (n <= 0) {
            return;
        }
        auto batch = std::make_shared<Batch>();
        batch->fn = std::move(fn);
        batch->n = n;
        batch->remaining = n;
        if (n > 1 && !threads_.empty()) {
            std::lock_guard lock(mutex_);
            queue_.push_back(batch);
            wake_.notify_all();
        }
        batch->help();
        std::unique_lock lock(batch->mutex);
        batch->finished.wait(lock, [&] { return batch->remaining == 0; });
        if (batch->first) {
            std::rethrow_exception(batch->first);
        }
    }

    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

private:
    Workers() {
        const unsigned count = std::max(1u, std::thread::hardware_concurrency()) - 1;
        for (unsigned k = 0; k < count; ++k) {
            threads_.emplace_back([this] { serve(); });
        }
    }
    ~Workers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
        }
        threads_.clear();  // joins
    }

    void serve() {
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) {
                    return;
                }
                batch = queue_.front();
                // A batch whose indices are all claimed needs no more help.
                if (batch->next + 1 >= batch->n) {
                    queue_.pop_front();
                }
            }
            batch->help();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> queue_;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

template <class Fn>
void _parallel_for(int n, Fn&& fn) {
    Workers::shared().run(n, std::forward<Fn>(fn));
}

// --- encoding -------------------------------------------------------------------------------

struct Tables;
void _apply_tables(jpeg_compress_struct* c, const Tables& tables);

struct CompressJob {
    const Rows* rows;
    int top;
    int count;
    int quality;
    boolean optimize;
    int restart_rows;
    const char* icc;
    std::size_t icc_size;
    const Tables* tables;  // Huffman tables to code with instead of the standard ones
};

// Rows [top, top + count) as a JPEG of their own.
bool _compress_rows(const CompressJob* job, MemoryDestination* dest, ErrorJump* err) {
    jpeg_compress_struct c;
    c.err = _error_manager(*err);
    if (setjmp(err->jump) != 0) {
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    c.dest = &dest->pub;
    c.image_width = static_cast<JDIMENSION>(job->rows->width);
    c.image_height = static_cast<JDIMENSION>(job->count);
    c.input_components = job->rows->bands;
    c.in_color_space = job->rows->bands == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, job->quality, TRUE);
    c.optimize_coding = job->optimize;
    c.restart_in_rows = job->restart_rows;
    if (job->tables != nullptr) {
        _apply_tables(&c, *job->tables);
    }
    jpeg_start_compress(&c, TRUE);
    if (job->icc_size > 0) {
        jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(job->icc), static_cast<unsigned>(job->icc_size));
    }
    while (c.next_scanline < c.image_height) {
        JSAMPROW batch[16];
        const int n = std::min<int>(16, static_cast<int>(c.image_height - c.next_scanline));
        for (int k = 0; k < n; ++k) {
            batch[k] = const_cast<JSAMPROW>(job->rows->data +
                                            static_cast<std::size_t>(job->top + static_cast<int>(c.next_scanline) + k) * job->rows->stride);
        }
        jpeg_write_scanlines(&c, batch, static_cast<JDIMENSION>(n));
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

// Symbol counts of the two DC and two AC tables, with the slot libjpeg's table builder reserves.
struct Counts {
    std::array<std::array<long, 257>, 2> dc{};
    std::array<std::array<long, 257>, 2> ac{};
};

// Zig-zag position to natural (row-major) index within a block.
constexpr std::array<int, DCTSIZE2> NATURAL_ORDER{0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                                  41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                                  30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

int _bit_length(int v) { return static_cast<int>(std::bit_width(static_cast<unsigned>(v < 0 ? -v : v))); }

// What the entropy coder will emit for one block: the DC difference's size class, then the AC
// run/size symbols with their zero-run and end-of-block codes. The nonzero AC positions are
// gathered into a mask first, so the walk visits only them.
void _count_block(const JCOEF* block, int& last_dc, std::array<long, 257>& dc, std::array<long, 257>& ac) {
    const int diff = block[0] - last_dc;
    last_dc = block[0];
    ++dc[static_cast<std::size_t>(_bit_length(diff))];
    std::uint64_t nonzero = 0;
    for (std::size_t k = 1; k < DCTSIZE2; ++k) {
        nonzero |= static_cast<std::uint64_t>(block[NATURAL_ORDER[k]] != 0) << k;
    }
    int last = 0;
    while (nonzero != 0) {
        const int k = std::countr_zero(nonzero);
        nonzero &= nonzero - 1;
        int run = k - last - 1;
        while (run > 15) {
            ++ac[0xF0];
            run -= 16;
        }
        ++ac[static_cast<std::size_t>((run << 4) + _bit_length(block[NATURAL_ORDER[static_cast<std::size_t>(k)]]))];
        last = k;
    }
    if (last < DCTSIZE2 - 1) {
        ++ac[0];
    }
}

struct Strip {
    int top = 0;
    int count = 0;
    std::unique_ptr<Output> plain;  // the strip at standard tables, its coefficients' source
    jpeg_decompress_struct reader{};
    ErrorJump reader_error{};
    bool reader_alive = false;
    jvirt_barray_ptr* coefficients = nullptr;
    Counts counts;
    std::unique_ptr<Output> coded;
    ~Strip() {
        if (reader_alive) {
            jpeg_destroy_decompress(&reader);
        }
    }
};

bool _read_coefficients(Strip* s) {
    s->reader.err = _error_manager(s->reader_error);
    if (setjmp(s->reader_error.jump) != 0) {
        return false;
    }
    s->reader_alive = true;
    jpeg_create_decompress(&s->reader);
    jpeg_mem_src(&s->reader, s->plain->dest.buffer, static_cast<unsigned long>(s->plain->dest.length));
    jpeg_read_header(&s->reader, TRUE);
    s->coefficients = jpeg_read_coefficients(&s->reader);
    return true;
}

// The MCUs in the order the transcoder codes them, with a restart (predictors back to zero) at
// each MCU row. Blocks that pad an edge MCU are coded as a copy of the previous DC with no AC,
// which is a zero difference and an end of block.
bool _count_strip(Strip* s) {
    j_decompress_ptr d = &s->reader;
    if (setjmp(s->reader_error.jump) != 0) {
        return false;
    }
    const int comps = d->num_components;
    if (comps == 1) {
        jpeg_component_info* comp = &d->comp_info[0];
        auto& dc = s->counts.dc[static_cast<std::size_t>(comp->dc_tbl_no != 0)];
        auto& ac = s->counts.ac[static_cast<std::size_t>(comp->ac_tbl_no != 0)];
        for (JDIMENSION row = 0; row < comp->height_in_blocks; ++row) {
            JBLOCKARRAY blocks = (*d->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(d), s->coefficients[0], row, 1, FALSE);
            int last_dc = 0;
            for (JDIMENSION col = 0; col < comp->width_in_blocks; ++col) {
                _count_block(blocks[0][col], last_dc, dc, ac);
            }
        }
        return true;
    }
    const int max_h = d->max_h_samp_factor;
    const int max_v = d->max_v_samp_factor;
    const JDIMENSION mcus_per_row =
        (d->image_width + static_cast<JDIMENSION>(max_h * DCTSIZE) - 1) / static_cast<JDIMENSION>(max_h * DCTSIZE);
    const JDIMENSION mcu_rows = (d->image_height + static_cast<JDIMENSION>(max_v * DCTSIZE) - 1) / static_cast<JDIMENSION>(max_v * DCTSIZE);
    for (JDIMENSION my = 0; my < mcu_rows; ++my) {
        JBLOCKARRAY rows[MAX_COMPONENTS];
        int last_dc[MAX_COMPONENTS] = {0};
        for (int ci = 0; ci < comps; ++ci) {
            jpeg_component_info* comp = &d->comp_info[ci];
            rows[ci] = (*d->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(d), s->coefficients[ci],
                                                     my * static_cast<JDIMENSION>(comp->v_samp_factor),
                                                     static_cast<JDIMENSION>(comp->v_samp_factor), FALSE);
        }
        for (JDIMENSION mx = 0; mx < mcus_per_row; ++mx) {
            for (int ci = 0; ci < comps; ++ci) {
                jpeg_component_info* comp = &d->comp_info[ci];
                auto& dc = s->counts.dc[static_cast<std::size_t>(comp->dc_tbl_no != 0)];
                auto& ac = s->counts.ac[static_cast<std::size_t>(comp->ac_tbl_no != 0)];
                const int h = comp->h_samp_factor;
                const int v = comp->v_samp_factor;
                int last_col_width = static_cast<int>(comp->width_in_blocks % static_cast<JDIMENSION>(h));
                int last_row_height = static_cast<int>(comp->height_in_blocks % static_cast<JDIMENSION>(v));
                if (last_col_width == 0) {
                    last_col_width = h;
                }
                if (last_row_height == 0) {
                    last_row_height = v;
                }
                const int real_cols = mx < mcus_per_row - 1 ? h : last_col_width;
                for (int yi = 0; yi < v; ++yi) {
                    int xi = 0;
                    if (my < mcu_rows - 1 || yi < last_row_height) {
                        for (; xi < real_cols; ++xi) {
                            _count_block(rows[ci][yi][mx * static_cast<JDIMENSION>(h) + static_cast<JDIMENSION>(xi)], last_dc[ci], dc, ac);
                        }
                    }
                    for (; xi < h; ++xi) {
                        ++dc[0];
                        ++ac[0];
                    }
                }
            }
        }
    }
    return true;
}

// The code lengths of an optimal Huffman code limited to 16 bits, as libjpeg builds them (the
// same merging order and the same length adjustment), so a table from the summed counts is the
// one a serial optimised encoding would have chosen.
struct Table {
    std::array<UINT8, 17> bits{};
    std::array<UINT8, 256> values{};
};

Table _optimal_table(std::array<long, 257> freq) {
    constexpr int MAX_CLEN = 32;
    std::array<UINT8, MAX_CLEN + 1> bits{};
    std::array<int, 257> codesize{};
    std::array<int, 257> others;
    others.fill(-1);
    freq[256] = 1;  // one code point no symbol gets, so no real code is all ones
    for (;;) {
        int c1 = -1;
        long v = 1000000000L;
        for (int i = 0; i <= 256; ++i) {
            if (freq[i] != 0 && freq[i] <= v) {
                v = freq[i];
                c1 = i;
            }
        }
        int c2 = -1;
        v = 1000000000L;
        for (int i = 0; i <= 256; ++i) {
            if (freq[i] != 0 && freq[i] <= v && i != c1) {
                v = freq[i];
                c2 = i;
            }
        }
        if (c2 < 0) {
            break;
        }
        freq[c1] += freq[c2];
        freq[c2] = 0;
        ++codesize[c1];
        while (others[c1] >= 0) {
            c1 = others[c1];
            ++codesize[c1];
        }
        others[c1] = c2;
        ++codesize[c2];
        while (others[c2] >= 0) {
            c2 = others[c2];
            ++codesize[c2];
        }
    }
    for (int i = 0; i <= 256; ++i) {
        if (codesize[i] != 0) {
            if (codesize[i] > MAX_CLEN) {
                throw ImageError("cannot write image: Huffman code too long");
            }
            ++bits[codesize[i]];
        }
    }
    for (int i = MAX_CLEN; i > 16; --i) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0) {
                --j;
            }
            bits[i] -= 2;
            ++bits[i - 1];
            bits[j + 1] += 2;
            --bits[j];
        }
    }
    int longest = 16;
    while (bits[longest] == 0) {
        --longest;
    }
    --bits[longest];  // the reserved code point
    Table t;
    std::copy(bits.begin(), bits.begin() + 17, t.bits.begin());
    int p = 0;
    for (int len = 1; len <= MAX_CLEN; ++len) {
        for (int sym = 0; sym <= 255; ++sym) {
            if (codesize[sym] == len) {
                t.values[static_cast<std::size_t>(p++)] = static_cast<UINT8>(sym);
            }
        }
    }
    return t;
}

struct Tables {
    std::array<Table, 2> dc;
    std::array<Table, 2> ac;
    std::array<bool, 2> used{};
};

void _set_table(JHUFF_TBL* slot, const Table& t) {
    std::memcpy(slot->bits, t.bits.data(), sizeof slot->bits);
    std::memcpy(slot->huffval, t.values.data(), sizeof slot->huffval);
}

void _apply_tables(jpeg_compress_struct* c, const Tables& tables) {
    for (std::size_t k = 0; k < 2; ++k) {
        if (tables.used[k]) {
            _set_table(c->dc_huff_tbl_ptrs[k], tables.dc[k]);
            _set_table(c->ac_huff_tbl_ptrs[k], tables.ac[k]);
        }
    }
}

std::uint16_t _be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]));
}

// Where a file of libjpeg's own making keeps its frame header and its entropy-coded data.
struct Layout {
    std::size_t sof = 0;         // offset of the SOF marker
    std::size_t scan_start = 0;  // first byte after the SOS segment
    std::size_t scan_end = 0;    // offset of the EOI marker
};

// Walks the markers up to the first scan. nullopt-like failure is an exception: these are files
// libjpeg just wrote (or, for decode, files checked the same way before use).
bool _layout(std::string_view b, Layout& out) {
    if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8) {
        return false;
    }
    std::size_t at = 2;
    while (at + 4 <= b.size()) {
        if (static_cast<unsigned char>(b[at]) != 0xFF) {
            return false;
        }
        const unsigned char marker = static_cast<unsigned char>(b[at + 1]);
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        const std::size_t length = _be16(b, at + 2);
        if (length < 2 || at + 2 + length > b.size()) {
            return false;
        }
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            out.sof = at;
        }
        if (marker == 0xDA) {
            out.scan_start = at + 2 + length;
            if (b.size() < out.scan_start + 2 || b.substr(b.size() - 2) != "\xFF\xD9") {
                return false;
            }
            out.scan_end = b.size() - 2;
            return out.sof != 0;
        }
        at += 2 + length;
    }
    return false;
}

// Appends entropy-coded data, numbering its restart markers on from `next` (stuffed 0xFF 0x00
// pairs and the data itself are copied as they are).
void _append_renumbered(std::string& out, std::string_view data, int& next) {
    std::size_t from = 0;
    while (from < data.size()) {
        const void* hit = std::memchr(data.data() + from, 0xFF, data.size() - from);
        std::size_t at = hit == nullptr ? data.size() : static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
        if (at + 1 >= data.size()) {
            out.append(data.substr(from));
            return;
        }
        const unsigned char marker = static_cast<unsigned char>(data[at + 1]);
        out.append(data.substr(from, at + 1 - from));
        if (marker >= 0xD0 && marker <= 0xD7) {
            out.push_back(static_cast<char>(0xD0 + (next++ & 7)));
        } else {
            out.push_back(static_cast<char>(marker));
        }
        from = at + 2;
    }
}

void _put_be16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

void _check_rows(const Rows& rows) {
    if (rows.width <= 0 || rows.height <= 0 || (rows.bands != 1 && rows.bands != 3) || rows.data == nullptr) {
        throw ImageError("cannot write image: no pixels to encode");
    }
    if (rows.width > JPEG_MAX_DIMENSION || rows.height > JPEG_MAX_DIMENSION) {
        throw ImageError("cannot write image: a JPEG is at most 65500 pixels a side");
    }
}

}  // namespace

std::string encode(const Rows& rows, int quality, std::string_view icc) {
    _check_rows(rows);
    quality = std::clamp(quality, 1, 100);
    const int mcu_h = _mcu_height(rows.bands);
    const int strip_rows = (rows.bands == 3 ? STRIP_MCU_ROWS_COLOUR : STRIP_MCU_ROWS_GREY) * mcu_h;
    const int strips = (rows.height + strip_rows - 1) / strip_rows;
    const std::size_t expected = static_cast<std::size_t>(rows.width) * static_cast<std::size_t>(rows.height) * rows.bands / 4;

    if (strips == 1) {
        if (rows.wait_for) {
            rows.wait_for(rows.height);
        }
        CompressJob job{&rows, 0, rows.height, quality, TRUE, 0, icc.data(), icc.size(), nullptr};
        Output out(expected);
        ErrorJump err;
        if (!_compress_rows(&job, &out.dest, &err)) {
            _fail("cannot write image", err);
        }
        return std::string(out.bytes());
    }

    std::vector<std::unique_ptr<Strip>> parts;
    for (int i = 0; i < strips; ++i) {
        auto s = std::make_unique<Strip>();
        s->top = i * strip_rows;
        s->count = std::min(strip_rows, rows.height - s->top);
        parts.push_back(std::move(s));
    }
    _parallel_for(strips, [&](int i) {
        Strip& s = *parts[static_cast<std::size_t>(i)];
        if (rows.wait_for) {
            rows.wait_for(s.top + s.count);
        }
        CompressJob job{&rows, s.top, s.count, quality, FALSE, 0, nullptr, 0, nullptr};
        s.plain = std::make_unique<Output>(expected / static_cast<std::size_t>(strips) * 2);
        ErrorJump err;
        if (!_compress_rows(&job, &s.plain->dest, &err)) {
            _fail("cannot write image", err);
        }
        if (!_read_coefficients(&s) || !_count_strip(&s)) {
            _fail("cannot write image", s.reader_error);
        }
        // The coefficients are not kept for the second pass, which transforms the rows again:
        // holding them would cost two bytes a sample of every picture being encoded.
        jpeg_destroy_decompress(&s.reader);
        s.reader_alive = false;
        s.plain.reset();
    });

    Counts total;
    for (const auto& s : parts) {
        for (std::size_t t = 0; t < 2; ++t) {
            for (std::size_t k = 0; k < 257; ++k) {
                total.dc[t][k] += s->counts.dc[t][k];
                total.ac[t][k] += s->counts.ac[t][k];
            }
        }
    }
    Tables tables;
    for (std::size_t t = 0; t < 2; ++t) {
        tables.used[t] = std::any_of(total.dc[t].begin(), total.dc[t].end(), [](long n) { return n != 0; });
        if (tables.used[t]) {
            tables.dc[t] = _optimal_table(total.dc[t]);
            tables.ac[t] = _optimal_table(total.ac[t]);
        }
    }

    _parallel_for(strips, [&](int i) {
        Strip& s = *parts[static_cast<std::size_t>(i)];
        s.coded = std::make_unique<Output>(expected / static_cast<std::size_t>(strips) * 2);
        ErrorJump err;
        const bool first = i == 0;
        CompressJob job{&rows, s.top, s.count, quality, FALSE, 1, first ? icc.data() : nullptr, first ? icc.size() : 0, &tables};
        if (!_compress_rows(&job, &s.coded->dest, &err)) {
            _fail("cannot write image", err);
        }
    });

    // The first strip's headers (its frame made as tall as the picture), then every strip's data.
    std::string_view head = parts[0]->coded->bytes();
    Layout layout;
    if (!_layout(head, layout)) {
        throw ImageError("cannot write image: unexpected JPEG layout");
    }
    std::string out;
    std::size_t total_size = layout.scan_start + 2;
    for (const auto& s : parts) {
        total_size += s->coded->dest.length + 2;
    }
    out.reserve(total_size);
    out.append(head.substr(0, layout.scan_start));
    _put_be16(out, layout.sof + 5, static_cast<unsigned>(rows.height));
    int next_marker = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view coded = parts[i]->coded->bytes();
        Layout l;
        if (!_layout(coded, l)) {
            throw ImageError("cannot write image: unexpected JPEG layout");
        }
        if (i > 0) {
            out.push_back(static_cast<char>(0xFF));
            out.push_back(static_cast<char>(0xD0 + (next_marker++ & 7)));
        }
        _append_renumbered(out, coded.substr(l.scan_start, l.scan_end - l.scan_start), next_marker);
        parts[i]->coded.reset();
    }
    out.append("\xFF\xD9", 2);
    return out;
}

// --- decoding -------------------------------------------------------------------------------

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
    d.err = _error_manager(*err);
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
    const int mcu = _mcu_height(bands);
    const std::size_t mcus_per_row = static_cast<std::size_t>((width + mcu - 1) / mcu);
    bool interval_ok = false;
    for (std::size_t at = 2; at + 4 <= l.scan_start;) {
        if (static_cast<unsigned char>(b[at]) != 0xFF) {
            return false;
        }
        const unsigned char marker = static_cast<unsigned char>(b[at + 1]);
        const std::size_t length = _be16(b, at + 2);
        if (marker == 0xDD && length == 4 && at + 6 <= l.scan_start) {
            interval_ok = _be16(b, at + 4) == mcus_per_row;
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
        _fail("cannot decode image", err);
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
        _fail("cannot decode image", err);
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
    const int mcu = _mcu_height(out.bands);
    const int mcu_rows = (out.height + mcu - 1) / mcu;
    if (mcu_rows <= DECODE_RANGE_MCU_ROWS || !_layout(jpeg, layout) ||
        !_restart_rows(jpeg, layout, out.width, out.height, out.bands, starts)) {
        DecodeJob job = _job(jpeg, max_pixels);
        job.keep_rows = out.height;
        job.out = pixels;
        job.out_stride = stride;
        std::vector<unsigned char> scratch(stride);
        if (!_decode_rows(&job, &err, scratch.data())) {
            _fail("cannot decode image", err);
        }
        return out;
    }

    // Each range of MCU rows is decoded as a file of its own: the headers with the frame's height
    // cut to the rows taken, then those rows' data. One MCU row more on each side gives the
    // chroma upsampling the neighbours it reads, so the rows kept match a decode of the whole.
    const std::string_view header = jpeg.substr(0, layout.scan_start);
    const int ranges = (mcu_rows + DECODE_RANGE_MCU_ROWS - 1) / DECODE_RANGE_MCU_ROWS;
    _parallel_for(ranges, [&](int r) {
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
        _put_be16(part, layout.sof + 5, static_cast<unsigned>(bottom_pixel - top_pixel));
        int next_marker = 0;
        _append_renumbered(part, jpeg.substr(starts[static_cast<std::size_t>(from)], data_end - starts[static_cast<std::size_t>(from)]),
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
            _fail("cannot decode image", part_err);
        }
        if (job.width != out.width || job.bands != out.bands) {
            throw ImageError("cannot decode image: inconsistent restart intervals");
        }
    });
    return out;
}

}  // namespace vellorin::image::jpeg_strips
