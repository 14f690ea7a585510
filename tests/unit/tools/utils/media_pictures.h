#pragma once
// Small pictures for the pipeline tests, drawn and encoded with libvips in the test itself.

#include <vips/vips8>

#include <string>
#include <vector>

namespace vellorin::tools::testing {

// A w x h gradient with `bands` bands, encoded by the saver for `suffix` (".png", ".jpg", ...).
inline std::string picture(int w, int h, int bands, const char* suffix, VipsInterpretation interp = VIPS_INTERPRETATION_sRGB,
                           vips::VOption* options = nullptr) {
    vips::VImage x = vips::VImage::xyz(w, h).extract_band(0);
    std::vector<vips::VImage> planes;
    for (int b = 0; b < bands; ++b) {
        planes.push_back((x * (5 + b) + 30 * b).cast(VIPS_FORMAT_UCHAR));
    }
    vips::VImage img = vips::VImage::bandjoin(planes).copy(vips::VImage::option()->set("interpretation", interp));
    void* data = nullptr;
    std::size_t size = 0;
    img.write_to_buffer(suffix, &data, &size, options == nullptr ? vips::VImage::option() : options);
    std::string out(static_cast<const char*>(data), size);
    g_free(data);
    return out;
}

}  // namespace vellorin::tools::testing
