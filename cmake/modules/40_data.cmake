# Local data: SQLite store and migrations, provider configuration, settings, canvases, sessions,
# workspace.
find_package(SQLite3 REQUIRED)

vellorin_library(platform_sqlite
  SOURCES
    src/platform/sqlite/sqlite.cpp
  DEPS platform_text SQLite::SQLite3)

# toml++ is header-only and heavy; it is compiled in this one unit only.
vellorin_library(platform_toml
  SOURCES
    src/platform/toml/toml_codec.cpp
  DEPS platform_json nlohmann_json::nlohmann_json)

# Validating scan of large JSON documents that are stored and handed back without a parse.
vellorin_library(platform_json
  SOURCES
    src/platform/json/json_scan.cpp
    src/platform/json/json_depth.cpp
    src/platform/json/json_text.cpp
    src/platform/json/json_bounded.cpp
  DEPS platform_text nlohmann_json::nlohmann_json)

vellorin_library(data_services
  SOURCES
    src/services/migrations/migration.cpp
    src/services/migrations/migration_manager.cpp
    src/services/migrations/v1_initial_schema.cpp
    src/services/migrations/v2_add_canvases.cpp
    src/services/migrations/v3_add_comfy_workflow.cpp
    src/services/migrations/v4_add_comfy_workflow_ui_schema.cpp
    src/services/migrations/v3_add_image_context_cache.cpp
    src/services/db_service.cpp
    src/services/session_title.cpp
    src/models/config_model.cpp
    src/services/file_io.cpp
    src/services/file_change_notices.cpp
    src/services/config_service.cpp
    src/services/settings_service.cpp
    src/services/knowledge_service.cpp
    src/services/assets_paths.cpp
    src/services/confined_path.cpp
    src/services/workspace_service.cpp
  DEPS platform_sqlite platform_toml platform_json platform_loop platform_mime platform_text nlohmann_json::nlohmann_json)
# migrations/migration.h gives its hooks default bodies that ignore their connection, and every
# unit that includes it (through db_service.h) compiles that header.
target_compile_options(data_services PUBLIC -Wno-unused-parameter)

vellorin_unit_test(platform_sqlite_test
  SOURCES tests/unit/platform/sqlite/sqlite_test.cpp
  DEPS platform_sqlite)
vellorin_unit_test(platform_toml_test
  SOURCES tests/unit/platform/toml/toml_codec_test.cpp
  DEPS platform_toml)
vellorin_unit_test(platform_json_test
  SOURCES tests/unit/platform/json/json_scan_test.cpp tests/unit/platform/json/json_text_test.cpp
    tests/unit/platform/json/json_bounded_test.cpp
  DEPS platform_json platform_http nlohmann_json::nlohmann_json)
vellorin_fuzz_target(json_scan_fuzz
  SOURCES tests/fuzz/json_scan_fuzz.cpp
  DEPS platform_json nlohmann_json::nlohmann_json)
vellorin_unit_test(migration_manager_test
  SOURCES tests/unit/services/migrations/migration_manager_test.cpp
  DEPS data_services)
vellorin_unit_test(config_service_test
  SOURCES tests/unit/services/config_service_test.cpp
  DEPS data_services)
vellorin_unit_test(settings_service_test
  SOURCES tests/unit/services/settings_service_test.cpp tests/unit/services/assets_paths_test.cpp
  DEPS data_services)
vellorin_unit_test(workspace_service_test
  SOURCES tests/unit/services/workspace_service_test.cpp tests/unit/services/confined_path_test.cpp
  DEPS data_services)
vellorin_unit_test(db_service_test
  SOURCES tests/unit/services/db_service_test.cpp
  DEPS data_services)

vellorin_library(data_routers
  SOURCES
    src/routers/canvas.cpp
    src/routers/settings.cpp
    src/routers/workspace.cpp
    src/routers/root_router.cpp
    src/routers/request_json.cpp
  DEPS data_services platform_json platform_http)
vellorin_unit_test(data_routers_test
  SOURCES
    tests/unit/routers/router_test_support.cpp
    tests/unit/routers/canvas_test.cpp
    tests/unit/routers/settings_test.cpp
    tests/unit/routers/workspace_test.cpp
    tests/unit/routers/root_router_test.cpp
  DEPS data_routers)

# The local-data routes alone on the real HTTP server, for bench/data.
add_executable(vellorin_data_bench_server bench/data/data_server.cpp)
target_link_libraries(vellorin_data_bench_server PRIVATE data_routers platform_http)
set_target_properties(vellorin_data_bench_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
