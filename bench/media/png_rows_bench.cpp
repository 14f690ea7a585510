// Timing of the PNG row reader beside libvips on the same bytes, and of the inflaters it was
// chosen from (zlib streaming, libdeflate on the whole buffer, ISA-L streaming). Medians of 5.
// Not part of the CMake build; from the repository root, as one line:
//   g++ -O2 -std=c++20 -Isrc -o /tmp/png_rows_bench bench/media/png_rows_bench.cpp
//     src/platform/image/png_rows.cpp $(pkg-config --cflags --libs vips-cpp libisal zlib libdeflate)
//   /tmp/png_rows_bench photo.png
// The photo of bench/media/run.sh: convert -size 4000x3000 plasma:fractal -blur 0x1
//   -attenuate 0.22 +noise Gaussian -quality 96 photo.jpg && convert photo.jpg photo.png
#include "platform/image/image.h"
#include "platform/image/png_rows.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <vips/vips8>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int RUNS = 5;
constexpr std::size_t CHUNK = 256u << 10;

double _ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double _median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double _time(const std::function<void()>& fn) {
    std::vector<double> runs;
    for (int i = 0; i < RUNS; ++i) {
        auto t = std::chrono::steady_clock::now();
        fn();
        runs.push_back(_ms_since(t));
    }
    return _median(runs);
}

// The IDAT data joined, for the inflaters that want one buffer.
std::string _zlib_stream(const std::string& png) {
    std::string z;
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data()) + at;
        const std::size_t length = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
        if (png.compare(at + 4, 4, "IDAT") == 0) {
            z.append(png, at + 8, length);
        }
        at += 12 + length;
    }
    return z;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s file.png\n", argv[0]);
        return 2;
    }
    if (VIPS_INIT(argv[0]) != 0) {
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    namespace pr = vellorin::image::png_rows;
    const std::optional<pr::Header> h = pr::accepts(png);
    if (!h) {
        std::fprintf(stderr, "the reader does not take this file\n");
        return 1;
    }
    const std::size_t bytes = h->row_bytes() * static_cast<std::size_t>(h->height);
    std::unique_ptr<unsigned char[]> out(new unsigned char[bytes]);
    std::vector<double> first_rows;
    const double ours = _time([&] {
        auto t = std::chrono::steady_clock::now();
        bool first = true;
        pr::decode(png, *h, out.get(), [&](int) {
            if (first) {
                first_rows.push_back(_ms_since(t));
                first = false;
            }
        });
    });
    std::vector<unsigned char> theirs_px;
    const double theirs = _time([&] {
        vips::VImage im = vips::VImage::new_from_buffer(png.data(), png.size(), "",
                                                        vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL))
                              .copy_memory();
        std::size_t n = 0;
        const void* p = vips_image_get_data(im.get_image());
        n = VIPS_IMAGE_SIZEOF_IMAGE(im.get_image());
        theirs_px.assign(static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
    });
    const bool same = theirs_px.size() == bytes && std::memcmp(theirs_px.data(), out.get(), bytes) == 0;

    const std::string z = _zlib_stream(png);
    const std::size_t inflated = bytes + static_cast<std::size_t>(h->height);
    std::vector<unsigned char> buf(std::max(inflated, CHUNK));
    const double zlib_ms = _time([&] {
        z_stream s{};
        inflateInit(&s);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
        s.avail_in = static_cast<uInt>(z.size());
        int r = Z_OK;
        while (r == Z_OK) {
            s.next_out = buf.data();
            s.avail_out = CHUNK;
            r = inflate(&s, Z_NO_FLUSH);
        }
        inflateEnd(&s);
    });
    const double libdeflate_ms = _time([&] {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        (void)libdeflate_zlib_decompress(d, z.data(), z.size(), buf.data(), inflated, nullptr);
        libdeflate_free_decompressor(d);
    });
    const double isal_ms = _time([&] {
        auto s = std::make_unique<inflate_state>();
        isal_inflate_init(s.get());
        s->crc_flag = ISAL_ZLIB;
        s->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(z.data()));
        s->avail_in = static_cast<std::uint32_t>(z.size());
        while (s->block_state != ISAL_BLOCK_FINISH) {
            s->next_out = buf.data();
            s->avail_out = CHUNK;
            if (isal_inflate(s.get()) != ISAL_DECOMP_OK) {
                break;
            }
        }
    });

    std::printf("%dx%d, %d channels, %zu bytes of PNG\n", h->width, h->height, h->channels, png.size());
    std::printf("png_rows decode       %7.1f ms (first rows after %.1f ms)\n", ours, _median(first_rows));
    std::printf("libvips copy_memory   %7.1f ms   same pixels: %s\n", theirs, same ? "yes" : "NO");
    std::printf("inflate only: zlib streaming %.1f ms, libdeflate whole buffer %.1f ms, ISA-L streaming %.1f ms\n",
                zlib_ms, libdeflate_ms, isal_ms);
    return same ? 0 : 1;
}
