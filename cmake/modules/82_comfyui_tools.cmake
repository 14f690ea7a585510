# Registered ComfyUI workflows as generation tools of the agents, and render jobs of one workflow
# by name. The inputs library (schema, coercion, seeds, image references) needs no ComfyUI client:
# uploads reach it as a function, so it is tested on its own.
vellorin_library(comfyui_tool_inputs
  SOURCES
    src/tools/comfy_workflow_inputs.cpp
    src/tools/comfy_image_refs.cpp
  DEPS grsai_tools image_routes media_pipeline outbound_http platform_image platform_http platform_json platform_text platform_loop
    vellorin_common nlohmann_json::nlohmann_json)

vellorin_unit_test(comfyui_tool_inputs_test
  SOURCES tests/unit/tools/comfy_dynamic_test.cpp
  DEPS comfyui_tool_inputs platform_agents outbound_fakes
  OPTIONS -Wno-missing-field-initializers)
if(VELLORIN_TESTS)
  add_dependencies(comfyui_tool_inputs_test resources)
endif()

vellorin_library(comfyui_tools
  SOURCES
    src/tools/comfy_dynamic.cpp
    src/routers/ostrel_render.cpp
  DEPS comfyui_tool_inputs comfyui_exec media_canvas media_pipeline image_routes data_services websocket tool_registry platform_http
    platform_image platform_loop vellorin_common
  OPTIONS -Wno-missing-field-initializers)
