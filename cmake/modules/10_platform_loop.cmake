vellorin_library(platform_loop
  SOURCES
    src/platform/loop/asio_impl.cpp
    src/platform/loop/loop.cpp
    src/platform/loop/socket_deadline.cpp
    src/platform/log/log.cpp
  DEPS Boost::boost Threads::Threads nlohmann_json::nlohmann_json)

# Asio's TLS layer over OpenSSL: the test fakes' HTTPS listeners and the WebSocket client's wss.
# The server's HTTP TLS is libcurl's GnuTLS; OpenSSL's context is made only on a first wss use.
find_package(OpenSSL REQUIRED)
vellorin_library(platform_asio_ssl
  SOURCES src/platform/loop/asio_ssl_impl.cpp
  DEPS platform_loop OpenSSL::SSL OpenSSL::Crypto)

vellorin_unit_test(platform_loop_test
  SOURCES tests/unit/platform/loop/loop_test.cpp
  DEPS platform_loop)
