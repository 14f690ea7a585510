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
