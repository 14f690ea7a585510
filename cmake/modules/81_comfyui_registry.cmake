# The ComfyUI workflow registry with its built-in set, dependency analysis, the ComfyUI proxy and
# local node enabling, and their routes.
vellorin_library(comfyui_registry
  SOURCES
    src/services/seed_service.cpp
    src/services/comfyui_http.cpp
    src/services/comfyui_dependency_service.cpp
    src/services/comfyui_proxy_service.cpp
    src/routers/comfyui_workflows.cpp
  DEPS data_services tool_registry outbound_http platform_http platform_json platform_loop vellorin_common
  OPTIONS -Wno-missing-field-initializers)

vellorin_unit_test(comfyui_registry_test
  SOURCES
    tests/unit/services/seed_service_test.cpp
    tests/unit/services/comfyui_dependency_service_test.cpp
    tests/unit/services/comfyui_proxy_service_test.cpp
  DEPS comfyui_registry
  OPTIONS -Wno-missing-field-initializers)
if(TARGET comfyui_registry_test)
  # The shipped seed file and the Manager answers under tests/fixtures are read from the tree.
  target_compile_definitions(comfyui_registry_test PRIVATE VELLORIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
