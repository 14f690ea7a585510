# HTTP pieces that need no socket: header fields, multipart/form-data, declared-body and query
# validation, Range, and the media-type table. Kept apart from platform_http so they build and
# test without Beast.
vellorin_library(platform_http_parts
  SOURCES
    src/platform/http/headers.cpp
    src/platform/http/multipart.cpp
    src/platform/http/query.cpp
    src/platform/http/validation.cpp
    src/platform/http/range.cpp
    src/platform/http/opened_file.cpp
  DEPS platform_text platform_json nlohmann_json::nlohmann_json)

vellorin_library(platform_mime
  SOURCES
    src/platform/mime/mime.cpp
  DEPS platform_text)

vellorin_unit_test(platform_http_parts_test
  SOURCES
    tests/unit/platform/http/multipart_test.cpp
    tests/unit/platform/http/validation_test.cpp
    tests/unit/platform/http/range_test.cpp
  DEPS platform_http_parts)

vellorin_unit_test(platform_mime_test
  SOURCES tests/unit/platform/mime/mime_test.cpp
  DEPS platform_mime)

vellorin_fuzz_target(multipart_fuzz
  SOURCES tests/fuzz/multipart_fuzz.cpp
  DEPS platform_http_parts)
