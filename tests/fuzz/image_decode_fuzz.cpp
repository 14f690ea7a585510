// Untrusted bytes through both decoders, the one the pipelines use and the streamed one of the
// upload: sniffing, the header's pixel check and the decode itself. Any input may be refused
// with ImageError; nothing may crash, leak or hang.
#include "platform/image/image.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vellorin::image::initialize();
    return 0;
}

namespace {
// A few megapixels: enough for every decoder path, small enough that a header claiming the
// largest allowed size does not spend the run allocating it.
constexpr long long FUZZ_MAX_PIXELS = 4'000'000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        auto image = vellorin::image::Image::decode(bytes, FUZZ_MAX_PIXELS);
        // A decoded picture must survive what the upload does next with it.
        (void)image.flattened_on_white().encode_jpeg(30);
    } catch (const vellorin::image::ImageError&) {
    }
    try {
        // The upload encodes while it decodes, and trusts the result only once the decode ended well.
        auto image = vellorin::image::Image::decode_streaming(std::string(bytes), FUZZ_MAX_PIXELS);
        (void)image.flattened_on_white().encode_jpeg(30);
        image.finish_decoding();
    } catch (const vellorin::image::ImageError&) {
    }
    return 0;
}
