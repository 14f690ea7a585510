vellorin_library(platform_loop
  SOURCES
    src/platform/loop/asio_impl.cpp
    src/platform/loop/loop.cpp
    src/platform/loop/socket_deadline.cpp
    src/platform/log/log.cpp
  DEPS Boost::boost Threads::Threads nlohmann_json::nlohmann_json)

# Asio's TLS layer over OpenSSL, for the test fakes' HTTPS listeners only: the server's own TLS is
# libcurl's GnuTLS, so OpenSSL stays out of the server binary and out of a build without tests.
if(VELLORIN_TESTS)
  find_package(OpenSSL REQUIRED)
  vellorin_library(platform_asio_ssl
    SOURCES src/platform/loop/asio_ssl_impl.cpp
    DEPS platform_loop OpenSSL::SSL OpenSSL::Crypto)
endif()

vellorin_unit_test(platform_loop_test
  SOURCES tests/unit/platform/loop/loop_test.cpp
  DEPS platform_loop)
