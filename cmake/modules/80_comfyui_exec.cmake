# The ComfyUI execution client: the WebSocket client on the loop, the console progress display,
# the run itself (submission, following, uploads) and the runner that stores its outputs.

vellorin_library(platform_ws_client
  SOURCES
    src/platform/ws_client/ws_client.cpp
  DEPS platform_loop platform_asio_ssl)

vellorin_library(comfyui_exec
  SOURCES
    src/platform/log/progress_display.cpp
    src/services/comfyui_execution.cpp
    src/tools/utils/comfyui.cpp
  DEPS platform_ws_client media_pipeline outbound_http websocket platform_json platform_text vellorin_common nlohmann_json::nlohmann_json)

vellorin_unit_test(platform_ws_client_test
  SOURCES tests/unit/platform/ws_client/ws_client_test.cpp
  DEPS platform_ws_client outbound_fakes)

vellorin_unit_test(comfyui_exec_test
  SOURCES
    tests/unit/platform/log/progress_display_test.cpp
    tests/unit/services/comfyui_execution_test.cpp
    tests/unit/tools/utils/comfyui_test.cpp
  DEPS comfyui_exec outbound_fakes
  OPTIONS -DVELLORIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
if(VELLORIN_TESTS)
  # The runs verify wss peers against the bundle the build copies beside the tests.
  add_dependencies(comfyui_exec_test resources)
endif()
