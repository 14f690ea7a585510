# Decoded images over libvips and video probing over MediaInfo: the media pipelines and the
# upload endpoint build on these two units only.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(MEDIAINFO REQUIRED IMPORTED_TARGET libmediainfo)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
find_package(ZLIB REQUIRED)

vellorin_library(platform_image
  SOURCES src/platform/image/image.cpp src/platform/image/jpeg_strips.cpp src/platform/image/jpeg_decode.cpp
    src/platform/image/jpeg_shared.cpp src/platform/image/png_rows.cpp src/platform/image/png_text.cpp src/platform/image/workers.cpp
  DEPS PkgConfig::VIPS PkgConfig::JPEG ZLIB::ZLIB PkgConfig::ISAL)

vellorin_library(platform_media_info
  SOURCES src/platform/media_info/media_info.cpp
  DEPS PkgConfig::MEDIAINFO)

vellorin_unit_test(platform_image_test
  SOURCES tests/unit/platform/image/image_test.cpp
  DEPS platform_image)

vellorin_unit_test(platform_image_png_rows_test
  SOURCES tests/unit/platform/image/png_rows_test.cpp
  DEPS platform_image)

vellorin_unit_test(platform_media_info_test
  SOURCES tests/unit/platform/media_info/media_info_test.cpp
  DEPS platform_media_info)

vellorin_fuzz_target(png_rows_fuzz
  SOURCES tests/fuzz/png_rows_fuzz.cpp
  DEPS platform_image)

vellorin_fuzz_target(image_decode_fuzz
  SOURCES tests/fuzz/image_decode_fuzz.cpp
  DEPS platform_image)

vellorin_unit_test(platform_image_jpeg_strips_test
  SOURCES tests/unit/platform/image/jpeg_strips_test.cpp
  DEPS platform_image)

vellorin_unit_test(platform_image_jpeg_strips_threads_test
  SOURCES tests/unit/platform/image/jpeg_strips_threads_test.cpp
  DEPS platform_image)
