vellorin_library(vellorin_app
  SOURCES
    src/proxy_env.cpp
    src/app.cpp
    src/routers/ui_hosting.cpp
    src/routers/test_hooks.cpp
  DEPS platform_http platform_mime platform_socketio websocket data_routers config_endpoints outbound_routers chat_services image_routes grsai_tools media_providers media_pipeline comfyui_exec comfyui_registry comfyui_tools vellorin_common
  OPTIONS -Wno-missing-field-initializers)

vellorin_unit_test(unit_app
  SOURCES
    tests/unit/common_test.cpp
    tests/unit/proxy_env_test.cpp
  DEPS vellorin_app
  OPTIONS -Wno-missing-field-initializers)
