vellorin_library(platform_loop
  SOURCES
    src/platform/loop/asio_impl.cpp
    src/platform/loop/loop.cpp
    src/platform/log/log.cpp
  DEPS Boost::boost Threads::Threads OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)

vellorin_unit_test(platform_loop_test
  SOURCES tests/unit/platform/loop/loop_test.cpp
  DEPS platform_loop)
