#include "platform/image/image.h"

#include "platform/image/jpeg_strips.h"

#include <gtest/gtest.h>
#include <vips/vips8>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vellorin::image {
namespace {

using vips::VImage;

// Fixtures are drawn with libvips itself: a gradient, so that encoders cannot collapse the
// picture into a few bytes and a resize has something to resample.
VImage gradient(int w, int h, int bands, VipsInterpretation interp = VIPS_INTERPRETATION_sRGB) {
    VImage x = VImage::xyz(w, h).extract_band(0);
    std::vector<VImage> planes;
    for (int b = 0; b < bands; ++b) {
        planes.push_back((x * (3 + b) + 40 * b).cast(VIPS_FORMAT_UCHAR));
    }
    return VImage::bandjoin(planes).copy(VImage::option()->set("interpretation", interp));
}

std::string save(const VImage& image, const char* suffix, vips::VOption* options = nullptr) {
    void* data = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &data, &size, options == nullptr ? VImage::option() : options);
    std::string out(static_cast<const char*>(data), size);
    g_free(data);
    return out;
}

// Opaque but for a fully transparent 4 x 4 corner.
VImage holed(const VImage& rgb) {
    VImage hole = VImage::black(4, 4, VImage::option()->set("bands", 4)).cast(VIPS_FORMAT_UCHAR);
    return rgb.bandjoin_const({255}).insert(hole, 0, 0);
}

// A palette PNG: with transparency the encoder keeps a tRNS chunk.
std::string palette_png(bool transparent) {
    VImage rgb = gradient(16, 8, 3);
    return save(transparent ? holed(rgb) : rgb, ".png", VImage::option()->set("palette", true));
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string chunk(const std::string& type, const std::string& data) {
    std::string body = type + data;
    auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}
std::string deflate(const std::string& in) {
    uLongf n = compressBound(in.size());
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size());
    out.resize(n);
    return out;
}
const std::string PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};

// A header that claims 100000 x 100000 over a few bytes of pixels.
std::string png_bomb() {
    std::string ihdr = be32(100000) + be32(100000) + std::string("\x08\x02\x00\x00\x00", 5);
    return PNG_SIGNATURE + chunk("IHDR", ihdr) + chunk("IDAT", deflate(std::string(64, '\0'))) + chunk("IEND", "");
}

std::string bmp_bomb() {
    std::string b = save(gradient(4, 4, 3), ".bmp");
    const std::uint32_t huge = 100000;
    for (int i = 0; i < 4; ++i) {
        b[18 + i] = static_cast<char>(huge >> (8 * i));
        b[22 + i] = static_cast<char>(huge >> (8 * i));
    }
    return b;
}

class ImageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initialize(); }
};

struct ModeCase {
    const char* what;
    std::string bytes;
    const char* format;
    Mode mode;
    Mode stored_mode;  // after converted_for_png
    bool unusual;
};

TEST_F(ImageTest, SniffsFormatAndConvertsEachColourModeForPng) {
    VImage rgb = gradient(16, 8, 3);
    VImage rgba = rgb.bandjoin_const({128});
    const ModeCase cases[] = {
        {"rgb png", save(rgb, ".png"), "PNG", Mode::RGB, Mode::RGB, false},
        {"rgba png", save(rgba, ".png"), "PNG", Mode::RGBA, Mode::RGBA, false},
        {"palette png with tRNS", palette_png(true), "PNG", Mode::PA, Mode::RGBA, false},
        {"palette png without tRNS", palette_png(false), "PNG", Mode::P, Mode::RGB, false},
        {"grey png", save(rgb.colourspace(VIPS_INTERPRETATION_B_W), ".png"), "PNG", Mode::L, Mode::L, false},
        {"grey with alpha", save(rgba.colourspace(VIPS_INTERPRETATION_B_W), ".png"), "PNG", Mode::LA, Mode::RGBA, false},
        {"16-bit rgb", save(rgb.colourspace(VIPS_INTERPRETATION_RGB16), ".png"), "PNG", Mode::RGB, Mode::RGB, false},
        {"16-bit grey", save(rgb.colourspace(VIPS_INTERPRETATION_GREY16), ".png"), "PNG", Mode::other, Mode::RGB, true},
        {"cmyk jpeg", save(gradient(16, 8, 4, VIPS_INTERPRETATION_CMYK), ".jpg"), "JPEG", Mode::CMYK, Mode::RGB, false},
        {"rgb jpeg", save(rgb, ".jpg"), "JPEG", Mode::RGB, Mode::RGB, false},
        {"gif without transparency", save(rgb, ".gif"), "GIF", Mode::P, Mode::RGB, false},
        {"gif with a transparent index", save(holed(rgb), ".gif"), "GIF", Mode::PA, Mode::RGBA, false},
        {"webp", save(rgb, ".webp"), "WEBP", Mode::RGB, Mode::RGB, false},
        {"tiff", save(rgba, ".tif"), "TIFF", Mode::RGBA, Mode::RGBA, false},
        {"bmp", save(rgb, ".bmp"), "BMP", Mode::RGB, Mode::RGB, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = Image::decode(c.bytes);
        EXPECT_EQ(image.width(), 16);
        EXPECT_EQ(image.height(), 8);
        EXPECT_EQ(image.format(), c.format);
        EXPECT_EQ(image.mode(), c.mode);
        bool unusual = !c.unusual;
        Image stored = image.converted_for_png(&unusual);
        EXPECT_EQ(stored.mode(), c.stored_mode);
        EXPECT_EQ(unusual, c.unusual);
        // What the pipeline writes must decode back as that mode at the same size.
        Image back = Image::decode(stored.encode_png());
        EXPECT_EQ(back.mode(),
                  c.stored_mode == Mode::RGB || c.stored_mode == Mode::RGBA || c.stored_mode == Mode::L ? c.stored_mode : back.mode());
        EXPECT_EQ(back.width(), 16);
    }
    EXPECT_EQ(mode_name(Mode::PA), "P");
    EXPECT_EQ(mode_name(Mode::LA), "LA");
}

TEST_F(ImageTest, RefusesDamagedUnknownAndOversizedInputWithAReason) {
    std::string png = save(gradient(64, 64, 3), ".png");
    std::string jpeg = save(gradient(64, 64, 3), ".jpg");
    std::string corrupt_jpeg = jpeg;
    // The frame header names a precision libjpeg does not decode.
    std::size_t sof = corrupt_jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    corrupt_jpeg[sof + 4] = 3;
    const struct {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"empty", "", "cannot identify"},
        {"text", "hello, this is not a picture", "cannot identify"},
        {"svg is not an upload format", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>", "cannot identify"},
        {"truncated png", png.substr(0, png.size() / 2), "cannot decode"},
        {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2), "cannot decode"},
        {"corrupt jpeg", corrupt_jpeg, "cannot decode"},
        {"png header of 100000 x 100000", png_bomb(), "too large"},
        {"bmp header of 100000 x 100000", bmp_bomb(), "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            Image::decode(c.bytes);
            ADD_FAILURE() << "decoded";
        } catch (const ImageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST_F(ImageTest, PngTextChunksRoundTripInOrder) {
    std::vector<std::pair<std::string, std::string>> chunks{{"original_format", "JPEG"}};
    for (int i = 0; i < 11; ++i) {
        chunks.emplace_back("key-" + std::to_string(10 - i), "v" + std::to_string(i));
    }
    chunks.emplace_back("prompt", "ein Baum \xC3\xBC \xE4\xB8\xAD \xF0\x9F\x8C\xB3 \"quoted\"");
    chunks.emplace_back("input_images", "[\"a.png\",\"b.jpg\"]");
    Image image = Image::decode(save(gradient(8, 8, 3), ".jpg"));
    std::string png = image.encode_png(chunks);
    EXPECT_EQ(png_text_chunks(png), chunks);

    // A stored PNG carries only the chunks given now, never those of its source.
    EXPECT_TRUE(png_text_chunks(Image::decode(png).encode_png()).empty());
    EXPECT_EQ(png_text_chunks(Image::decode(png).encode_png({{"k", "v"}})), (decltype(chunks){{"k", "v"}}));
}

TEST_F(ImageTest, PngTextChunkReaderReadsEveryKind) {
    std::string ihdr = be32(1) + be32(1) + std::string("\x08\x00\x00\x00\x00", 5);
    std::string png = PNG_SIGNATURE + chunk("IHDR", ihdr) + chunk("tEXt", std::string("a\0plain", 7)) +
                      chunk("zTXt", std::string("b\0\0", 3) + deflate("squeezed")) +
                      chunk("iTXt", std::string("c\0\0\0en\0C\0", 9) + "\xC3\xA4 raw") +
                      chunk("iTXt", std::string("d\0\1\0\0\0", 6) + deflate("\xE4\xB8\xAD packed")) + chunk("IEND", "");
    std::vector<std::pair<std::string, std::string>> want{
        {"a", "plain"}, {"b", "squeezed"}, {"c", "\xC3\xA4 raw"}, {"d", "\xE4\xB8\xAD packed"}};
    EXPECT_EQ(png_text_chunks(png), want);
    EXPECT_THROW(png_text_chunks("GIF89a"), ImageError);
    EXPECT_THROW(png_text_chunks(png.substr(0, 40)), ImageError);
}

TEST_F(ImageTest, FlattensOnWhiteAndResizesToExactSizes) {
    // Left half opaque red, right half fully transparent green.
    VImage red = VImage::black(4, 4, VImage::option()->set("bands", 3)).new_from_image({255, 0, 0});
    VImage green = VImage::black(4, 4, VImage::option()->set("bands", 3)).new_from_image({0, 255, 0});
    VImage rgba = red.bandjoin_const({255})
                      .join(green.bandjoin_const({0}), VIPS_DIRECTION_HORIZONTAL)
                      .cast(VIPS_FORMAT_UCHAR)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    Image flat = Image::decode(save(rgba, ".png")).flattened_on_white();
    EXPECT_EQ(flat.mode(), Mode::RGB);
    std::string png = flat.encode_png();
    VImage pixels = VImage::new_from_buffer(png.data(), png.size(), "");
    EXPECT_EQ(pixels.getpoint(1, 1), (std::vector<double>{255, 0, 0}));
    EXPECT_EQ(pixels.getpoint(6, 1), (std::vector<double>{255, 255, 255}));

    Image source = Image::decode(save(gradient(101, 77, 3).bandjoin_const({200}), ".png"));
    const std::pair<int, int> sizes[] = {{80, 61}, {70, 53}, {1, 1}, {202, 154}, {30, 77}};
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Image r = source.resized(w, h);
        EXPECT_EQ(r.width(), w);
        EXPECT_EQ(r.height(), h);
        EXPECT_EQ(r.mode(), Mode::RGBA);
    }
    EXPECT_THROW(source.resized(0, 10), ImageError);
}

TEST_F(ImageTest, EncodesEveryStoredFormatAndJpegQualityOrdersSizes) {
    Image image = Image::decode(save(gradient(64, 48, 3).bandjoin_const({255}), ".png"));
    const struct {
        const char* name;
        const char* decoded_as;
    } formats[] = {{"PNG", "PNG"}, {"JPEG", "JPEG"}, {"WEBP", "WEBP"}, {"GIF", "GIF"}, {"BMP", "BMP"}, {"TIFF", "TIFF"}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        Image back = Image::decode(image.encode(f.name));
        EXPECT_EQ(back.format(), f.decoded_as);
        EXPECT_EQ(back.width(), 64);
        EXPECT_EQ(back.height(), 48);
    }
    EXPECT_THROW(image.encode("SVG+XML"), ImageError);
    EXPECT_THROW(image.encode("png"), ImageError);

    Image photo = Image::decode(save(gradient(256, 256, 3), ".png"));
    std::size_t high = photo.encode_jpeg(95).size();
    std::size_t low = photo.encode_jpeg(15).size();
    EXPECT_LT(low, high);
    EXPECT_EQ(Image::decode(photo.encode_jpeg(15)).mode(), Mode::RGB);
}

// A JPEG keeps the picture's colour profile when it is one for the picture's colours, and leaves
// out one for other colours, which a reader would misapply.
TEST_F(ImageTest, JpegKeepsAFittingColourProfileOnly) {
    const auto profile_of = [](const std::string& jpeg) -> std::size_t {
        VImage back = VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
        if (vips_image_get_typeof(back.get_image(), VIPS_META_ICC_NAME) == 0) {
            return 0;
        }
        const void* data = nullptr;
        std::size_t size = 0;
        vips_image_get_blob(back.get_image(), VIPS_META_ICC_NAME, &data, &size);
        return size;
    };
    // libvips' own sRGB profile, attached by a transform to it.
    const VImage rgb = gradient(64, 300, 3).icc_transform("srgb", VImage::option()->set("input_profile", "srgb"));
    const std::string with_profile = save(rgb, ".png");
    const std::size_t size = profile_of(save(rgb, ".jpg"));
    ASSERT_GT(size, 0u);
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "decoded at once");
        Image image = streamed ? Image::decode_streaming(with_profile) : Image::decode(with_profile);
        EXPECT_EQ(profile_of(image.encode_jpeg(80)), size);
    }
    // A grey JPEG carrying that RGB profile, as other encoders write it (libvips' own would not).
    const void* icc = nullptr;
    std::size_t icc_size = 0;
    ASSERT_EQ(vips_image_get_blob(rgb.get_image(), VIPS_META_ICC_NAME, &icc, &icc_size), 0);
    const std::string grey_pixels(64 * 300, '\x80');
    const std::string mismatched =
        jpeg_strips::encode(jpeg_strips::Rows{reinterpret_cast<const unsigned char*>(grey_pixels.data()), 64, 64, 300, 1, {}}, 80,
                            std::string_view(static_cast<const char*>(icc), icc_size));
    ASSERT_EQ(profile_of(mismatched), icc_size);
    EXPECT_EQ(profile_of(Image::decode(mismatched).encode_jpeg(80)), 0u);
}

// The streamed decode and the one-pass recode are only faster: every picture they make must be
// the one the usual path makes, byte for byte, whatever is done with it.
TEST_F(ImageTest, StreamedDecodeAndRecodeMakeTheBytesOfTheUsualPath) {
    // Taller than a band of rows, with a width no band size divides.
    VImage noisy = gradient(301, 700, 3) + VImage::gaussnoise(301, 700, VImage::option()->set("sigma", 30.0)).cast(VIPS_FORMAT_UCHAR);
    noisy = noisy.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const std::string plain_jpeg = save(noisy, ".jpg", VImage::option()->set("Q", 92));
    // Damage libjpeg repairs with a warning, which the loader lets through: so must the streamed
    // decode, with the same repaired pixels.
    const std::size_t tables = plain_jpeg.find("\xFF\xDB");
    std::string damaged = plain_jpeg;
    for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 48; ++i) {
        damaged[i] = 0x55;
    }
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"jpeg", plain_jpeg},
        {"jpeg with stray bytes before a marker", plain_jpeg.substr(0, tables) + "junk" + plain_jpeg.substr(tables)},
        {"jpeg with damaged data", damaged},
        {"png", save(noisy, ".png")},
        {"png with transparency", save(holed(noisy), ".png")},
        {"grey png", save(noisy.extract_band(0).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)), ".png")},
        {"palette png", palette_png(true)},
        {"webp, decoded at once", save(noisy, ".webp")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image usual = Image::decode(c.bytes);
        Image streamed = Image::decode_streaming(c.bytes);
        EXPECT_EQ(streamed.width(), usual.width());
        EXPECT_EQ(streamed.mode(), usual.mode());
        EXPECT_EQ(streamed.flattened_on_white().encode_jpeg(80), usual.flattened_on_white().encode_jpeg(80));
        EXPECT_EQ(streamed.encode("PNG"), usual.encode("PNG"));
        EXPECT_EQ(streamed.resized(100, 50).encode_jpeg(70), usual.resized(100, 50).encode_jpeg(70));
        EXPECT_NO_THROW(streamed.finish_decoding());

        const std::string jpeg = usual.flattened_on_white().encode_jpeg(60);
        Recoded recoded = recode_jpeg(jpeg, 95);
        EXPECT_EQ(recoded.bytes, Image::decode(jpeg).encode_jpeg(95));
        EXPECT_EQ(recoded.width, usual.width());
        EXPECT_EQ(recoded.height, usual.height());
    }

    // Cut short: the header reads, the missing rows fail whatever reads them, and the decode
    // reports why. Several readers at once all fail rather than wait.
    const std::string jpeg = save(noisy, ".jpg", VImage::option()->set("Q", 92));
    Image cut = Image::decode_streaming(jpeg.substr(0, jpeg.size() / 2));
    EXPECT_EQ(cut.height(), 700);
    std::vector<std::thread> readers;
    std::atomic<int> failed{0};
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            try {
                cut.encode_jpeg(90);
            } catch (const ImageError&) {
                ++failed;
            }
        });
    }
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(failed, 3);
    try {
        cut.finish_decoding();
        ADD_FAILURE() << "a picture cut short decoded";
    } catch (const ImageError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot decode image"), std::string::npos) << e.what();
    }
    // A picture dropped before its decoding ends stops the decoding; nothing is left waiting.
    { Image dropped = Image::decode_streaming(jpeg); }
}

// A PNG written here byte by byte, for what libvips does not write: grey and RGB with a tRNS
// colour, a gAMA chunk. `rows` are the packed scanlines without their filter bytes.
std::string hand_png(int w, int h, int depth, int colour_type, const std::string& rows, const std::string& extra_chunks) {
    const std::size_t line = rows.size() / static_cast<std::size_t>(h);
    std::string filtered;
    for (int y = 0; y < h; ++y) {
        filtered += '\0';
        filtered += rows.substr(y * line, line);
    }
    std::string ihdr = be32(w) + be32(h) + std::string{static_cast<char>(depth), static_cast<char>(colour_type), 0, 0, 0};
    return PNG_SIGNATURE + chunk("IHDR", ihdr) + extra_chunks + chunk("IDAT", deflate(filtered)) + chunk("IEND", "");
}

std::string noise_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Every PNG layout gives the same pixels and header streamed as decoded at once: the streamed
// decode copies the loader's rows band by band into memory of its own, for each layout.
TEST_F(ImageTest, StreamedPngDecodeGivesTheUsualPixelsForEveryLayout) {
    VImage rgb = gradient(37, 150, 3) + VImage::gaussnoise(37, 150, VImage::option()->set("sigma", 40.0));
    rgb = rgb.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const VImage rgba = holed(rgb).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const VImage grey = rgb.colourspace(VIPS_INTERPRETATION_B_W);
    const VImage grey_alpha = rgba.colourspace(VIPS_INTERPRETATION_B_W);
    const auto png = [](const VImage& im, int depth, bool interlace, bool palette = false) {
        if (depth == 16) {
            const bool grey = im.bands() <= 2;
            return save(im.colourspace(grey ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16), ".png",
                        VImage::option()->set("interlace", interlace));
        }
        return save(im, ".png", VImage::option()->set("bitdepth", depth)->set("interlace", interlace)->set("palette", palette));
    };
    const std::string grey_trns = chunk("tRNS", std::string("\x00\x07", 2));
    const std::string rgb_trns = chunk("tRNS", std::string("\x00\x11\x00\x22\x00\x33", 6));
    const std::string gama = chunk("gAMA", be32(45455));
    struct Case {
        std::string what;
        std::string bytes;
    };
    std::vector<Case> cases;
    for (bool interlace : {false, true}) {
        const std::string i = interlace ? " interlaced" : "";
        for (int depth : {1, 2, 4, 8, 16}) {
            cases.push_back({"grey " + std::to_string(depth) + i, png(grey, depth, interlace)});
        }
        cases.push_back({"grey+alpha 8" + i, png(grey_alpha, 8, interlace)});
        cases.push_back({"grey+alpha 16" + i, png(grey_alpha, 16, interlace)});
        cases.push_back({"rgb 8" + i, png(rgb, 8, interlace)});
        cases.push_back({"rgb 16" + i, png(rgb, 16, interlace)});
        cases.push_back({"rgba 8" + i, png(rgba, 8, interlace)});
        cases.push_back({"rgba 16" + i, png(rgba, 16, interlace)});
        cases.push_back({"palette" + i, png(rgb, 8, interlace, true)});
        cases.push_back({"palette with tRNS" + i, png(rgba, 8, interlace, true)});
        cases.push_back({"4-bit palette with tRNS" + i, png(rgba, 4, interlace, true)});
    }
    const std::string rows8 = noise_bytes(37 * 150);
    cases.push_back({"grey 8 with a tRNS colour", hand_png(37, 150, 8, 0, rows8, grey_trns)});
    cases.push_back({"grey 4 with a tRNS colour", hand_png(37, 150, 4, 0, noise_bytes(19 * 150), grey_trns)});
    cases.push_back({"grey 16 with a tRNS colour", hand_png(37, 150, 16, 0, noise_bytes(74 * 150), grey_trns)});
    cases.push_back({"rgb 8 with a tRNS colour", hand_png(37, 150, 8, 2, noise_bytes(111 * 150), rgb_trns)});
    cases.push_back({"rgb 16 with a tRNS colour", hand_png(37, 150, 16, 2, noise_bytes(222 * 150), rgb_trns)});
    cases.push_back({"rgb 8 with gAMA, not applied", hand_png(37, 150, 8, 2, noise_bytes(111 * 150), gama)});
    // The pixels and header (TIFF keeps every band at its depth) or the refusal.
    const auto outcome = [](const std::string& bytes, bool streamed) -> std::string {
        try {
            if (!streamed) {
                return Image::decode(bytes).encode("TIFF");
            }
            Image image = Image::decode_streaming(bytes);
            std::string tiff = image.encode("TIFF");
            image.finish_decoding();
            return tiff;
        } catch (const ImageError&) {
            return "refused";
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string usual = outcome(c.bytes, false);
        EXPECT_NE(usual, "refused");
        EXPECT_TRUE(outcome(c.bytes, true) == usual);
        EXPECT_EQ(Image::decode_streaming(c.bytes).mode(), Image::decode(c.bytes).mode());
    }

    // Damage past the first rows: refused either way.
    std::string damaged = png(rgb, 8, false);
    for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 32; ++i) {
        damaged[i] = static_cast<char>(~damaged[i]);
    }
    EXPECT_EQ(outcome(damaged, false), "refused");
    EXPECT_EQ(outcome(damaged, true), "refused");
}

}  // namespace
}  // namespace vellorin::image
