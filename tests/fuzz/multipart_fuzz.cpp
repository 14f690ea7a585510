// Feeds the multipart parser one input twice: whole, and cut into pseudo-random chunks derived
// from the input itself. Beyond memory errors, any difference between the two outcomes is a
// bug: a boundary or header terminator split across reads must never change the result.
#include "platform/http/errors.h"
#include "platform/http/multipart.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using vellorin::http::HttpError;
using vellorin::http::MultipartLimits;
using vellorin::http::MultipartParser;

struct Outcome {
    int status = 0;  // 0: parsed
    std::vector<std::tuple<std::string, std::optional<std::string>, std::string, std::string>> parts;
    bool operator==(const Outcome&) const = default;
};

// Small limits so that the 413 paths are reached by small inputs.
MultipartLimits fuzz_limits() {
    MultipartLimits l;
    l.max_parts = 8;
    l.max_file_bytes = 2048;
    l.max_field_bytes = 512;
    l.max_header_bytes = 256;
    return l;
}

Outcome run(const std::string& boundary, std::string_view body, std::uint32_t seed) {
    Outcome out;
    try {
        MultipartParser parser(boundary, fuzz_limits());
        if (seed == 0) {
            parser.feed(body);
        } else {
            std::uint32_t x = seed;
            std::size_t i = 0;
            while (i < body.size()) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                std::size_t n = 1 + x % ((x >> 8) % 4 == 0 ? 97 : 7);
                parser.feed(body.substr(i, n));
                i += n;
            }
        }
        for (auto& p : parser.finish().parts) {
            out.parts.emplace_back(p.name, p.filename, p.content_type, p.data);
        }
    } catch (const HttpError& e) {
        out.status = e.status;
        out.parts.clear();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    static const std::string BOUNDARIES[] = {"b", "xyz", "----WebKitFormBoundary7MA4YWxkTrZu0gW", "a b"};
    const std::string& boundary = BOUNDARIES[data[0] % 4];
    std::uint32_t seed = 0x9E3779B9u ^ data[0];
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    Outcome whole = run(boundary, body, 0);
    Outcome split = run(boundary, body, seed);
    if (!(whole == split)) {
        __builtin_trap();
    }
    if (whole.status != 0 && whole.status != 400 && whole.status != 413) {
        __builtin_trap();
    }
    return 0;
}
