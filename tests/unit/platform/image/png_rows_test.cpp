#include "platform/image/png_rows.h"

#include "platform/image/image.h"

#include <gtest/gtest.h>
#include <vips/vips8>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellorin::image::png_rows {
namespace {

// ---- A small PNG writer: chosen filters per row, chosen IDAT splits ----------------------------

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

std::string zlib_of(const std::string& raw) {
    uLongf n = compressBound(raw.size());
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
    out.resize(n);
    return out;
}

int colour_type_of(int channels) { return channels == 1 ? 0 : channels == 2 ? 4 : channels == 3 ? 2 : 6; }

std::string ihdr(int w, int h, int channels, int depth = 8, int colour_type = -1, int interlace = 0) {
    const std::string d = be32(static_cast<std::uint32_t>(w)) + be32(static_cast<std::uint32_t>(h)) +
                          std::string{static_cast<char>(depth), static_cast<char>(colour_type < 0 ? colour_type_of(channels) : colour_type),
                                      0, 0, static_cast<char>(interlace)};
    return chunk("IHDR", d);
}

// Pixels with detail in every band, so a filter undone with the wrong neighbour shows; every
// third row takes its samples from {0, 100, 200}, where Paeth's ties are common.
std::vector<unsigned char> pixels(int w, int h, int channels) {
    const std::size_t rb = static_cast<std::size_t>(w) * channels;
    std::vector<unsigned char> px(rb * h);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < px.size(); ++i) {
        x = x * 1103515245u + 12345u;
        const bool coarse = (i / rb) % 3 == 2;
        px[i] = static_cast<unsigned char>(coarse ? (x >> 24) % 3 * 100 : (i % 7) * 30 + (x >> 24) % 40);
    }
    return px;
}

int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The inflated stream: each row behind its filter byte, filtered as the byte says.
std::string filtered(const std::vector<unsigned char>& px, int w, int h, int bpp, const std::function<int(int)>& filter) {
    const std::size_t rb = static_cast<std::size_t>(w) * bpp;
    std::string raw;
    for (int y = 0; y < h; ++y) {
        const int f = filter(y);
        raw.push_back(static_cast<char>(f));
        const unsigned char* row = px.data() + y * rb;
        const unsigned char* up = y > 0 ? row - rb : nullptr;
        for (std::size_t i = 0; i < rb; ++i) {
            const int a = i >= static_cast<std::size_t>(bpp) ? row[i - bpp] : 0;
            const int b = up != nullptr ? up[i] : 0;
            const int c = up != nullptr && i >= static_cast<std::size_t>(bpp) ? up[i - bpp] : 0;
            const int pred = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : paeth(a, b, c);
            raw.push_back(static_cast<char>(row[i] - pred));
        }
    }
    return raw;
}

// The zlib stream as IDATs: `split` bytes each (0: one IDAT), then IEND.
std::string png_file(const std::string& header_chunks, const std::string& zdata, std::size_t split, const std::string& after_idats = "") {
    std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + header_chunks;
    const std::size_t step = split == 0 ? std::max<std::size_t>(zdata.size(), 1) : split;
    for (std::size_t at = 0; at < zdata.size(); at += step) {
        out += chunk("IDAT", zdata.substr(at, step));
    }
    return out + after_idats + chunk("IEND", "");
}

struct Decoded {
    std::vector<unsigned char> px;
    Header header;
};

Decoded decode_ours(
    const std::string& png, const std::function<void(int)>& rows_done = [](int) {}, const std::atomic<bool>* abandoned = nullptr) {
    const std::optional<Header> h = accepts(png);
    if (!h) {
        throw std::logic_error("accepts said no");
    }
    Decoded d{std::vector<unsigned char>(h->row_bytes() * h->height), *h};
    decode(png, *h, d.px.data(), rows_done, abandoned);
    return d;
}

// What the general decoder makes of the same bytes.
std::vector<unsigned char> decode_vips(const std::string& png) {
    vips::VImage im = vips::VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
    const auto* p = static_cast<const unsigned char*>(vips_image_get_data(im.get_image()));
    return {p, p + VIPS_IMAGE_SIZEOF_IMAGE(im.get_image())};
}

class PngRows : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initialize(); }
};

// ---- Rows as written ---------------------------------------------------------------------------

TEST_F(PngRows, DecodesEveryKindAsWrittenAndAsTheGeneralDecoderDoes) {
    // Splits: one IDAT, 1-byte IDATs, and IDATs that end inside a row.
    const std::size_t SPLITS[] = {0, 1, 7};
    int seed = 0;
    for (int channels : {1, 2, 3, 4}) {
        for (int w : {1, 2, 3, 17}) {
            for (int h : {1, 2, 33}) {
                ++seed;
                const std::size_t split = SPLITS[seed % 3];
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " channels " + std::to_string(channels) + " split " +
                             std::to_string(split));
                const auto px = pixels(w, h, channels);
                // Every filter on the first row as well as on later ones, over the cases.
                const auto raw = filtered(px, w, h, channels, [&](int y) { return (y + seed) % 5; });
                const std::string png = png_file(ihdr(w, h, channels), zlib_of(raw), split);
                const Decoded d = decode_ours(png);
                EXPECT_EQ(d.header.width, w);
                EXPECT_EQ(d.header.height, h);
                EXPECT_EQ(d.header.channels, channels);
                EXPECT_EQ(d.px, px);
                EXPECT_EQ(d.px, decode_vips(png));
            }
        }
    }
}

// Pictures of several hundred KB of stream: rows and pixels cross the inflater's hand-over
// points at arbitrary bytes, and each filter runs long stretches of whole pixels.
TEST_F(PngRows, DecodesLargePicturesWithEachFilter) {
    struct Case {
        int w, h, channels, filter;  // filter -1: cycling through all five
    };
    const Case CASES[] = {{333, 700, 3, 3}, {333, 700, 3, 4},   {251, 600, 4, 3},   {251, 600, 4, 4},
                          {251, 600, 4, 1}, {1001, 300, 2, -1}, {1999, 300, 1, -1}, {700, 400, 3, -1}};
    for (const Case& c : CASES) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " channels " + std::to_string(c.channels) + " filter " +
                     std::to_string(c.filter));
        const auto px = pixels(c.w, c.h, c.channels);
        const auto raw = filtered(px, c.w, c.h, c.channels, [&](int y) { return c.filter < 0 ? y % 5 : c.filter; });
        const std::string png = png_file(ihdr(c.w, c.h, c.channels), zlib_of(raw), 8192);
        EXPECT_EQ(decode_ours(png).px, px);
    }
}

// The general decoder ignores what follows the last row, inside the stream or after it; so does
// this reader, rather than refusing files the other one takes.
TEST_F(PngRows, IgnoresDataAfterTheLastRowAsTheGeneralDecoderDoes) {
    const int w = 5;
    const int h = 4;
    const auto px = pixels(w, h, 3);
    const auto raw = filtered(px, w, h, 3, [](int y) { return y % 5; });
    // Past a megabyte of padding the rest of the stream is not read, so even its checksum is
    // not checked, as the general decoder does not check it.
    std::string padded = zlib_of(raw + std::string(3u << 20, '\0'));
    padded.back() ^= 1;
    struct Case {
        const char* name;
        std::string png;
    };
    const Case CASES[] = {
        {"megabytes of padding with a bad checksum", png_file(ihdr(w, h, 3), padded, 0)},
        {"a whole extra row", png_file(ihdr(w, h, 3), zlib_of(raw + std::string(1 + w * 3, '\1')), 9)},
        {"a few stray bytes", png_file(ihdr(w, h, 3), zlib_of(raw + "\7\7\7"), 0)},
        {"bytes after the zlib stream", png_file(ihdr(w, h, 3), zlib_of(raw) + "junk", 0)},
        {"an IDAT after the stream", png_file(ihdr(w, h, 3), zlib_of(raw), 0, chunk("IDAT", "junk"))},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_ours(c.png).px, px);
        EXPECT_EQ(decode_vips(c.png), px);
    }
}

// ---- Damage ------------------------------------------------------------------------------------

TEST_F(PngRows, RefusesDamagedOrShortData) {
    // Rows of 8 KB, so the rows are reported in steps that end exactly on the last row, and
    // more than one hand-over of inflated data.
    const int w = 2048;
    const int h = 48;
    const auto px = pixels(w, h, 4);
    const auto raw = filtered(px, w, h, 4, [](int y) { return y % 5; });
    const std::string z = zlib_of(raw);
    const std::string head = ihdr(w, h, 4);
    const std::size_t SPLIT = 4096;
    const std::string good = png_file(head, z, SPLIT);
    // The second IDAT's CRC starts after the signature, IHDR, one whole IDAT and the second's data.
    const std::size_t second_crc = 8 + 25 + (12 + SPLIT) + 8 + SPLIT;

    std::string bad_crc = good;
    bad_crc[second_crc] ^= 1;
    std::string bad_block = z;
    bad_block[2] |= 0x06;  // the first block's type becomes 3, which deflate does not have
    std::string bad_adler = z;
    bad_adler.back() ^= 1;
    std::string filter5 = raw;
    filter5[(1 + w * 4) * 2] = 5;  // the third row's filter byte
    const std::string two_rows = raw.substr(0, (1 + w * 4) * 2);

    struct Case {
        const char* name;
        std::string png;
        const char* reason;
    };
    const Case CASES[] = {
        {"bad IDAT CRC", bad_crc, "bad CRC"},
        {"cut inside an IDAT", good.substr(0, second_crc - 3), "truncated"},
        {"damaged zlib stream", png_file(head, bad_block, SPLIT), "damaged"},
        {"Adler-32 mismatch", png_file(head, bad_adler, SPLIT), "checksum"},
        {"filter byte 5", png_file(head, zlib_of(filter5), SPLIT), "row 2 has an unknown filter type 5"},
        {"too few rows in the stream", png_file(head, zlib_of(two_rows), SPLIT), "ends after 2 of 48 rows"},
        {"IDATs end before the stream", png_file(head, z.substr(0, z.size() - 4), SPLIT), "truncated"},
        {"no IDAT", png_file(head, "", 0), "no image data"},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        try {
            // The whole height is reported only for a stream that proved whole.
            decode_ours(c.png, [&](int n) { EXPECT_LT(n, h); });
            ADD_FAILURE() << "decoded";
        } catch (const ImageError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("cannot decode image: ")) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

// ---- Which files this reader takes -------------------------------------------------------------

TEST_F(PngRows, AcceptsOnlyTheCommonKind) {
    const std::string idat = chunk("IDAT", zlib_of(std::string(1 + 4 * 3, '\0')));
    const std::string sig("\x89PNG\r\n\x1a\n", 8);
    const std::string rgb = ihdr(4, 1, 3);
    std::string bad_ihdr_crc = rgb;
    bad_ihdr_crc.back() ^= 1;
    std::string bad_gama_crc = chunk("gAMA", be32(45455));
    bad_gama_crc.back() ^= 1;
    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
    };
    const Case CASES[] = {
        {"plain RGB", sig + rgb + idat, true},
        {"colour notes and texts the pixels do not depend on",
         sig + rgb + chunk("gAMA", be32(45455)) + chunk("cHRM", std::string(32, '\1')) + chunk("sRGB", "\0") +
             chunk("pHYs", std::string(9, '\0')) + chunk("tEXt", std::string("k\0v", 3)) + chunk("bKGD", std::string(6, '\0')) +
             chunk("eXIf", "MM") + idat,
         true},
        {"an unknown ancillary chunk", sig + rgb + chunk("vpAg", std::string(9, '\0')) + idat, true},
        {"16 bits a sample", sig + ihdr(4, 1, 3, 16) + idat, false},
        {"palette", sig + ihdr(4, 1, 3, 8, 3) + chunk("PLTE", std::string(3, '\0')) + idat, false},
        {"interlaced", sig + ihdr(4, 1, 3, 8, -1, 1) + idat, false},
        {"tRNS", sig + rgb + chunk("tRNS", std::string(6, '\0')) + idat, false},
        {"iCCP", sig + rgb + chunk("iCCP", std::string("p\0\0x", 4)) + idat, false},
        {"sBIT", sig + rgb + chunk("sBIT", "\5\5\5") + idat, false},
        {"an unknown critical chunk", sig + rgb + chunk("ABCD", "") + idat, false},
        {"a chunk with a bad CRC", sig + rgb + bad_gama_crc + idat, false},
        {"bad IHDR CRC", sig + bad_ihdr_crc + idat, false},
        {"bad signature", "\x89PNG\r\n\x1a\x0b" + rgb + idat, false},
        {"IHDR not first", sig + chunk("gAMA", be32(45455)) + rgb + idat, false},
        {"zero width", sig + ihdr(0, 1, 3) + idat, false},
        {"width past 2^31-1", sig + ihdr(-1, 1, 3) + idat, false},
        {"cut before the first IDAT", sig + rgb + chunk("gAMA", be32(45455)).substr(0, 10), false},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const std::optional<Header> h = accepts(c.bytes);
        EXPECT_EQ(h.has_value(), c.accepted);
        if (h && c.accepted) {
            EXPECT_EQ(h->width, 4);
            EXPECT_EQ(h->height, 1);
            EXPECT_EQ(h->channels, 3);
        }
    }
}

// ---- Progress and abandonment ------------------------------------------------------------------

TEST_F(PngRows, ReportsRowsOnlyOnceTheyAreFinal) {
    const int w = 333;
    const int h = 700;
    const auto px = pixels(w, h, 3);
    const auto raw = filtered(px, w, h, 3, [](int y) { return y % 5; });
    const std::string png = png_file(ihdr(w, h, 3), zlib_of(raw), 8192);
    const std::optional<Header> header = accepts(png);
    ASSERT_TRUE(header);
    std::vector<unsigned char> out(header->row_bytes() * h);
    std::vector<int> reports;
    decode(png, *header, out.data(), [&](int n) {
        ASSERT_TRUE(reports.empty() || n > reports.back()) << n;
        reports.push_back(n);
        EXPECT_EQ(std::memcmp(out.data(), px.data(), header->row_bytes() * n), 0) << "rows reported at " << n;
    });
    ASSERT_GT(reports.size(), 2u);
    EXPECT_EQ(reports.back(), h);
    EXPECT_LT(reports.front(), h / 4);  // the first rows come early, not with the whole picture
    EXPECT_EQ(out, px);
}

TEST_F(PngRows, StopsWhenAbandonedOrWhenTheReaderOfRowsFails) {
    const int w = 333;
    const int h = 700;
    const auto px = pixels(w, h, 3);
    const std::string png = png_file(ihdr(w, h, 3), zlib_of(filtered(px, w, h, 3, [](int) { return 3; })), 0);
    std::atomic<bool> abandoned{false};
    int reports = 0;
    // The flag is set on the first report; the decode stops at its next step, far from the end.
    EXPECT_THROW(decode_ours(
                     png,
                     [&](int) {
                         ++reports;
                         abandoned = true;
                     },
                     &abandoned),
                 ImageError);
    EXPECT_GE(reports, 1);
    // A failing reader of rows gets its own exception back, with the inflating thread joined.
    EXPECT_THROW(decode_ours(png, [](int) { throw std::runtime_error("reader gone"); }), std::runtime_error);
}

}  // namespace
}  // namespace vellorin::image::png_rows
