vellorin_library(platform_http
  SOURCES
    src/platform/http/request.cpp
    src/platform/http/response.cpp
    src/platform/http/router.cpp
    src/platform/http/origin_policy.cpp
    src/platform/http/server.cpp
    src/platform/http/file_sender.cpp
    src/platform/http/head_writer.cpp
    src/platform/http/head_checks.cpp
  DEPS platform_http_parts platform_loop)

vellorin_unit_test(platform_http_pipeline_test
  SOURCES tests/unit/platform/http/request_pipeline_test.cpp
  DEPS platform_http platform_http_client outbound_fakes
  OPTIONS -Wno-missing-field-initializers)

# The server, the router and the origin rules need nothing above the platform, so the
# ThreadSanitizer build can run them without building the whole application.
vellorin_unit_test(platform_http_server_test
  SOURCES
    tests/unit/platform/http/router_test.cpp
    tests/unit/platform/http/origin_policy_test.cpp
    tests/unit/platform/http/server_test.cpp
  DEPS platform_http
  OPTIONS -Wno-missing-field-initializers)

vellorin_unit_test(platform_http_query_test
  SOURCES tests/unit/platform/http/query_test.cpp
  DEPS platform_http)

vellorin_fuzz_target(http_head_fuzz
  SOURCES tests/fuzz/http_head_fuzz.cpp
  DEPS platform_http)
