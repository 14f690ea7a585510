// Untrusted bytes through the PNG row reader: the header check, then the decode of whatever it
// takes. Any input may be refused with ImageError; nothing may crash, leak or hang.
#include "platform/image/image.h"
#include "platform/image/png_rows.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {
// A few megapixels: every path of the reader, without a header claiming a huge picture making
// each input allocate it.
constexpr long long FUZZ_MAX_PIXELS = 4'000'000;

// The same bytes with every chunk's CRC made right: a mutation rarely keeps a CRC valid, and
// without this nearly every input would stop at the first check instead of reaching the
// inflating and the row filters.
std::string _with_good_crcs(std::string_view in) {
    std::string b(in);
    std::size_t at = 8;
    while (at + 12 <= b.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
        const std::size_t length = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
        if (length > b.size() - at - 12) {
            break;
        }
        const auto crc = static_cast<std::uint32_t>(crc32(0, p + 4, static_cast<uInt>(length + 4)));
        for (int i = 0; i < 4; ++i) {
            b[at + 8 + length + i] = static_cast<char>(crc >> (24 - 8 * i));
        }
        at += 12 + length;
    }
    return b;
}

void _decode(std::string_view bytes) {
    namespace pr = vellorin::image::png_rows;
    const std::optional<pr::Header> h = pr::accepts(bytes);
    if (!h || static_cast<long long>(h->width) * h->height > FUZZ_MAX_PIXELS) {
        return;
    }
    std::unique_ptr<unsigned char[]> out(new unsigned char[h->row_bytes() * static_cast<std::size_t>(h->height)]);
    int last = 0;
    try {
        pr::decode(bytes, *h, out.get(), [&](int n) {
            // Reported rows only grow, and never past the picture.
            if (n <= last || n > h->height) {
                __builtin_trap();
            }
            last = n;
        });
        if (last != h->height) {
            __builtin_trap();
        }
    } catch (const vellorin::image::ImageError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    _decode(bytes);
    _decode(_with_good_crcs(bytes));
    return 0;
}
