# Outbound HTTP: the libcurl transfer engine on the loop, the client factory, provider error
# classification, the model service calls, probing and discovery, TLS diagnostics.
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
# The TLS library libcurl is built against; used to prove a CA bundle loads before it is trusted.
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)

vellorin_library(platform_http_client
  SOURCES
    src/platform/http_client/client.cpp
    src/platform/http_client/sse.cpp
    src/platform/http_client/tls_context.cpp
  DEPS platform_loop platform_text CURL::libcurl PkgConfig::GNUTLS)

if(VELLORIN_TESTS)
  # Outside services faked on loopback; never linked into the server.
  add_library(outbound_fakes STATIC
    tests/fakes/fake_http_server.cpp
    tests/fakes/fake_model_server.cpp)
  target_include_directories(outbound_fakes PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(outbound_fakes PUBLIC platform_asio_ssl)
endif()

vellorin_unit_test(platform_http_client_test
  SOURCES
    tests/unit/platform/http_client/client_test.cpp
    tests/unit/platform/http_client/sse_test.cpp
  DEPS platform_http_client outbound_fakes)
vellorin_fuzz_target(sse_parser_fuzz
  SOURCES tests/fuzz/sse_parser_fuzz.cpp
  DEPS platform_http_client)

vellorin_library(outbound_http
  SOURCES
    src/utils/http_client.cpp
  DEPS platform_http_client)

vellorin_unit_test(http_client_test
  SOURCES tests/unit/utils/http_client_test.cpp
  DEPS outbound_http outbound_fakes)
if(VELLORIN_TESTS)
  # The shared TLS context is read from the bundle the build copies beside the executables.
  add_dependencies(http_client_test resources)
endif()

# Provider error classification, the model service calls, probing and discovery.
vellorin_library(provider_services
  SOURCES
    src/services/provider_errors.cpp
    src/services/model_service.cpp
    src/services/provider_probe.cpp
  DEPS outbound_http platform_json nlohmann_json::nlohmann_json)

vellorin_unit_test(provider_errors_test
  SOURCES tests/unit/services/provider_errors_test.cpp
  DEPS provider_services)
vellorin_unit_test(provider_probe_test
  SOURCES tests/unit/services/provider_probe_test.cpp
  DEPS provider_services outbound_fakes)

# TLS diagnostics and their endpoints.
vellorin_library(ssl_diagnostics
  SOURCES
    src/services/ssl_diagnostics_service.cpp
  DEPS outbound_http)
vellorin_unit_test(ssl_diagnostics_service_test
  SOURCES tests/unit/services/ssl_diagnostics_service_test.cpp
  DEPS ssl_diagnostics outbound_fakes)
vellorin_library(outbound_routers
  SOURCES
    src/routers/ssl_test.cpp
  DEPS ssl_diagnostics platform_http)
vellorin_unit_test(ssl_test_test
  SOURCES tests/unit/routers/ssl_test_test.cpp
  DEPS outbound_routers outbound_fakes)
if(VELLORIN_TESTS)
  # The shared TLS context is read from the bundle the build copies beside the executables.
  add_dependencies(ssl_diagnostics_service_test resources)
  add_dependencies(ssl_test_test resources)
endif()

# The tool registry and the configuration and model-catalogue endpoints; they need the provider
# configuration store of the local-data module.
vellorin_library(tool_registry
  SOURCES
    src/services/tool_service.cpp
    src/tools/write_plan.cpp
  DEPS data_services)
vellorin_library(config_endpoints
  SOURCES
    src/services/config_save_validation.cpp
    src/services/model_listing_service.cpp
    src/routers/config_router.cpp
    src/routers/model_listing.cpp
  DEPS provider_services tool_registry data_services platform_http)
vellorin_unit_test(tool_service_test
  SOURCES tests/unit/services/tool_service_test.cpp
  DEPS tool_registry)
vellorin_unit_test(config_endpoints_test
  SOURCES
    tests/unit/routers/config_router_test.cpp
    tests/unit/routers/model_listing_test.cpp
  DEPS config_endpoints outbound_fakes)

# SSE read benchmark beside Node's fetch (bench/outbound/README.md); not part of the server.
add_executable(bench_outbound_sse EXCLUDE_FROM_ALL bench/outbound/sse_bench.cpp)
target_link_libraries(bench_outbound_sse PRIVATE platform_http_client)
set_target_properties(bench_outbound_sse PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
add_custom_command(TARGET bench_outbound_sse POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/bench/outbound/node_fetch_client.mjs ${PROJECT_BINARY_DIR}/bench/)
