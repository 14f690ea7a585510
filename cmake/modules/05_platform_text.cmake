vellorin_library(platform_text
  SOURCES
    src/platform/text/text.cpp
    src/platform/text/base64.cpp)

vellorin_unit_test(platform_text_test
  SOURCES tests/unit/platform/text/text_test.cpp
  DEPS platform_text)
