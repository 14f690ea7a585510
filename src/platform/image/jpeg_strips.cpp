#include "platform/image/jpeg_strips.h"

#include "platform/image/image.h"
#include "platform/image/jpeg_shared.h"
#include "platform/image/workers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vellorin::image::jpeg_strips {

namespace {

constexpr int STRIP_MCU_ROWS_COLOUR = 8;  // 128 pixel rows
constexpr int STRIP_MCU_ROWS_GREY = 16;   // 128 pixel rows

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
    c.err = error_manager(*err);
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
    s->reader.err = error_manager(s->reader_error);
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
    const int mcu_h = mcu_height(rows.bands);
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
            fail("cannot write image", err);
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
    parallel_for(strips, [&](int i) {
        Strip& s = *parts[static_cast<std::size_t>(i)];
        if (rows.wait_for) {
            rows.wait_for(s.top + s.count);
        }
        CompressJob job{&rows, s.top, s.count, quality, FALSE, 0, nullptr, 0, nullptr};
        s.plain = std::make_unique<Output>(expected / static_cast<std::size_t>(strips) * 2);
        ErrorJump err;
        if (!_compress_rows(&job, &s.plain->dest, &err)) {
            fail("cannot write image", err);
        }
        if (!_read_coefficients(&s) || !_count_strip(&s)) {
            fail("cannot write image", s.reader_error);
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

    parallel_for(strips, [&](int i) {
        Strip& s = *parts[static_cast<std::size_t>(i)];
        s.coded = std::make_unique<Output>(expected / static_cast<std::size_t>(strips) * 2);
        ErrorJump err;
        const bool first = i == 0;
        CompressJob job{&rows, s.top, s.count, quality, FALSE, 1, first ? icc.data() : nullptr, first ? icc.size() : 0, &tables};
        if (!_compress_rows(&job, &s.coded->dest, &err)) {
            fail("cannot write image", err);
        }
    });

    // The first strip's headers (its frame made as tall as the picture), then every strip's data.
    std::string_view head = parts[0]->coded->bytes();
    Layout layout;
    if (!find_layout(head, layout)) {
        throw ImageError("cannot write image: unexpected JPEG layout");
    }
    std::string out;
    std::size_t total_size = layout.scan_start + 2;
    for (const auto& s : parts) {
        total_size += s->coded->dest.length + 2;
    }
    out.reserve(total_size);
    out.append(head.substr(0, layout.scan_start));
    put_be16(out, layout.sof + 5, static_cast<unsigned>(rows.height));
    int next_marker = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view coded = parts[i]->coded->bytes();
        Layout l;
        if (!find_layout(coded, l)) {
            throw ImageError("cannot write image: unexpected JPEG layout");
        }
        if (i > 0) {
            out.push_back(static_cast<char>(0xFF));
            out.push_back(static_cast<char>(0xD0 + (next_marker++ & 7)));
        }
        append_renumbered(out, coded.substr(l.scan_start, l.scan_end - l.scan_start), next_marker);
        parts[i]->coded.reset();
    }
    out.append("\xFF\xD9", 2);
    return out;
}

}  // namespace vellorin::image::jpeg_strips
