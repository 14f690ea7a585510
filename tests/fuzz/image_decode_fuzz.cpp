// Untrusted bytes through the upload's decoder: sniffing, the header's pixel check and the
// decode itself. Any input may be refused with ImageError; nothing may crash, leak or hang.
#include "platform/image/image.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vellorin::image::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto image = vellorin::image::Image::decode(std::string_view(reinterpret_cast<const char*>(data), size));
        // A decoded picture must survive what the upload does next with it.
        (void)image.flattened_on_white().encode_jpeg(30);
    } catch (const vellorin::image::ImageError&) {
    }
    return 0;
}
