#include "platform/image/jpeg_strips.h"

#include "platform/image/image.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <string>

namespace vellorin::image::jpeg_strips {
namespace {

using vips::VImage;

VImage noisy(int w, int h, int bands) {
    VImage x = VImage::xyz(w, h).extract_band(0);
    std::vector<VImage> planes;
    for (int b = 0; b < bands; ++b) {
        planes.push_back(x * (2 + b) + 50 * b + VImage::gaussnoise(w, h, VImage::option()->set("sigma", 25.0)));
    }
    return VImage::bandjoin(planes)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

std::string bytes_of(const VImage& image) {
    std::size_t size = 0;
    void* data = image.write_to_memory(&size);
    std::string out(static_cast<const char*>(data), size);
    g_free(data);
    return out;
}

std::string save(const VImage& image, const char* suffix, vips::VOption* options) {
    void* data = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &data, &size, options);
    std::string out(static_cast<const char*>(data), size);
    g_free(data);
    return out;
}

// libjpeg's own serial optimised encoding, the one the strips must match.
std::string serial_jpeg(const VImage& image, int quality) {
    return save(image, ".jpg",
                VImage::option()
                    ->set("Q", quality)
                    ->set("optimize_coding", true)
                    ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                    ->set("strip", true));
}

// Pixels as libjpeg decodes the whole file in one go.
std::string serial_pixels(const std::string& jpeg) {
    return bytes_of(VImage::new_from_buffer(jpeg.data(), jpeg.size(), "", VImage::option()->set("fail_on", VIPS_FAIL_ON_WARNING)));
}

Rows rows_of(const std::string& pixels, int w, int h, int bands) {
    return Rows{reinterpret_cast<const unsigned char*>(pixels.data()), static_cast<std::size_t>(w) * bands, w, h, bands, {}};
}

class JpegStripsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initialize(); }
};

// The strips' file decodes to exactly the pixels of a serial optimised encoding, and is only the
// restart markers larger: the tables built from the summed counts are the serial encoder's own.
// Sizes cover one strip, a last strip of one row, widths no MCU divides, and grey.
TEST_F(JpegStripsTest, StripsDecodeAsTheSerialEncodingAndCostOnlyTheirMarkers) {
    const struct {
        int w, h, bands;
    } sizes[] = {{1, 1, 3}, {17, 9, 3}, {301, 700, 3}, {640, 129, 3}, {16, 256, 3}, {333, 555, 1}, {40, 129, 1}};
    for (const auto& s : sizes) {
        const VImage image = noisy(s.w, s.h, s.bands);
        const std::string pixels = bytes_of(image);
        for (int quality : {95, 30}) {
            SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + "x" + std::to_string(s.bands) + " q" + std::to_string(quality));
            const std::string ours = encode(rows_of(pixels, s.w, s.h, s.bands), quality);
            const std::string serial = serial_jpeg(image, quality);
            EXPECT_EQ(serial_pixels(ours), serial_pixels(serial));
            const int mcu = s.bands == 3 ? 16 : 8;
            const long mcu_rows = (s.h + mcu - 1) / mcu;
            // Each restart costs its marker, a byte of padding at most and the full DC values of
            // its first MCU; the headers may differ by a few bytes.
            EXPECT_LE(static_cast<long>(ours.size()), static_cast<long>(serial.size()) + 8 * mcu_rows + 16);
            EXPECT_GE(ours.size(), serial.size());

            // And decoding it strip by strip gives those pixels too.
            const Decoded back = decode(ours, MAX_PIXELS);
            EXPECT_EQ(back.width, s.w);
            EXPECT_EQ(back.height, s.h);
            EXPECT_EQ(back.bands, s.bands);
            EXPECT_EQ(back.bytes(), serial_pixels(serial));
        }
    }
}

TEST_F(JpegStripsTest, DecodesOtherFilesSeriallyAndRefusesWhatItCannot) {
    const VImage image = noisy(300, 400, 3);
    const struct {
        const char* what;
        std::string jpeg;
    } files[] = {
        {"4:4:4", save(image, ".jpg", VImage::option()->set("Q", 90))},
        {"progressive", save(image, ".jpg", VImage::option()->set("interlace", true))},
        {"restarts every 2 rows", save(image, ".jpg", VImage::option()->set("restart_interval", 38))},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.what);
        EXPECT_TRUE(decodable(f.jpeg));
        EXPECT_EQ(decode(f.jpeg, MAX_PIXELS).bytes(), serial_pixels(f.jpeg));
    }

    const std::string cmyk =
        save(image.bandjoin_const({0}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)), ".jpg", VImage::option());
    EXPECT_FALSE(decodable(cmyk));
    EXPECT_THROW(decode(cmyk, MAX_PIXELS), ImageError);

    const std::string ours = encode(rows_of(bytes_of(image), 300, 400, 3), 80);
    EXPECT_THROW(decode(ours, 300 * 400 - 1), ImageError);
    EXPECT_FALSE(decodable("not a jpeg"));
    EXPECT_THROW(decode("not a jpeg", MAX_PIXELS), ImageError);
    // Cut inside the data, or with a stray marker in it: refused, never padded.
    EXPECT_THROW(decode(ours.substr(0, ours.size() / 2), MAX_PIXELS), ImageError);
    std::string damaged = ours;
    const std::size_t marker = damaged.find("\xFF\xD3");
    ASSERT_NE(marker, std::string::npos);
    damaged[marker + 1] = static_cast<char>(0xC8);
    EXPECT_THROW(decode(damaged, MAX_PIXELS), ImageError);
}

TEST_F(JpegStripsTest, CarriesTheColourProfile) {
    const std::string profile = std::string("not really a profile, only its bytes ") + std::string(70000, 'p');
    const std::string pixels = bytes_of(noisy(64, 300, 3));
    for (int h : {10, 300}) {  // one strip and several
        const std::string jpeg = encode(rows_of(pixels, 64, h, 3), 80, profile);
        EXPECT_EQ(decode(jpeg, MAX_PIXELS).icc, profile);
    }
}

}  // namespace
}  // namespace vellorin::image::jpeg_strips
