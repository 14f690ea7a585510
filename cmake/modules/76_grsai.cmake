# The Grsai image provider and the Grsai generation tools. They call the image and video
# pipelines (tools/utils, tools/video_generation), which the server links beside them; the unit
# tests link a recording stand-in of those pipelines instead, so the Grsai protocol is tested on
# its own.
vellorin_library(grsai_tools
  SOURCES
    src/tools/image_providers/grsai_provider.cpp
    src/tools/generate_image_by_gpt_image_1_grsai.cpp
    src/tools/generate_image_by_nano_banana_grsai.cpp
    src/tools/generate_video_by_sora2_grsai.cpp
    src/tools/grsai_tools.cpp
  DEPS tool_registry data_services outbound_http platform_json platform_text platform_loop vellorin_common)

vellorin_unit_test(grsai_tools_test
  SOURCES
    tests/unit/tools/grsai/pipeline_stand_in.cpp
    tests/unit/tools/grsai/grsai_provider_test.cpp
    tests/unit/tools/grsai/grsai_tools_test.cpp
  DEPS grsai_tools websocket platform_agents outbound_fakes)
if(VELLORIN_TESTS)
  add_dependencies(grsai_tools_test resources)
endif()
