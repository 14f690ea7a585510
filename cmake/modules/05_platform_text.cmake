vellorin_library(platform_text
  SOURCES
    src/platform/text/text.cpp
    src/platform/text/base64.cpp)

vellorin_unit_test(platform_text_test
  SOURCES tests/unit/platform/text/text_test.cpp
  DEPS platform_text)

# The helpers every unit shares (env flags, ids, times), as a library a service can link: the
# summary service reads its flag through them rather than through a second copy of the rule.
vellorin_library(vellorin_common
  SOURCES
    src/common.cpp
  DEPS platform_text)
