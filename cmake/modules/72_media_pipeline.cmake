# The media pipeline: placement, the per-canvas locks and the canvas side of generated media, the
# image and video pipelines the providers and tools store their results through.

# Placement and the locked canvas saves need no image code; the workflow tools use them alone.
vellorin_library(media_canvas
  SOURCES
    src/utils/canvas.cpp
    src/tools/utils/image_canvas_utils.cpp
  DEPS data_services websocket vellorin_common platform_json platform_loop nlohmann_json::nlohmann_json)

vellorin_unit_test(media_canvas_test
  SOURCES
    tests/unit/utils/canvas_test.cpp
    tests/unit/tools/utils/image_canvas_utils_test.cpp
  DEPS media_canvas)

vellorin_library(media_pipeline
  SOURCES
    src/tools/utils/image_utils.cpp
    src/tools/utils/image_generation_core.cpp
    src/tools/video_generation/video_canvas_utils.cpp
  DEPS media_canvas platform_image platform_media_info platform_mime outbound_http data_services websocket vellorin_common
    platform_json platform_loop nlohmann_json::nlohmann_json)

vellorin_unit_test(media_pipeline_test
  SOURCES
    tests/unit/tools/utils/image_utils_test.cpp
    tests/unit/tools/utils/image_generation_core_test.cpp
    tests/unit/tools/video_generation/video_canvas_utils_test.cpp
  DEPS media_pipeline outbound_fakes)
if(VELLORIN_TESTS)
  # Outbound clients read the shared TLS context from the bundle the build copies beside the tests.
  add_dependencies(media_pipeline_test resources)
endif()
