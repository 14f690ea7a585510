# Chat core: message normalization, run tracking, model context with image summaries, and the
# registry of tool calls waiting for the user's confirmation.

vellorin_library(chat_core
  SOURCES
    src/services/chat_message_normalization_service.cpp
    src/services/chat_run_service.cpp
    src/services/chat_context_service.cpp
    src/services/image_context_service.cpp
    src/services/tool_confirmation_manager.cpp
  DEPS data_services vellorin_common platform_mime platform_text platform_loop platform_json
    nlohmann_json::nlohmann_json)

# The confirmation waits drive the loop and the file loads the pool.
list(APPEND VELLORIN_TSAN_TESTS chat_core_test)
vellorin_unit_test(chat_core_test
  SOURCES
    tests/unit/services/chat_message_normalization_service_test.cpp
    tests/unit/services/chat_run_service_test.cpp
    tests/unit/services/chat_context_service_test.cpp
    tests/unit/services/image_context_service_test.cpp
    tests/unit/services/tool_confirmation_manager_test.cpp
  DEPS chat_core)

# The image tag reader alone: the fuzz build needs none of the store or the loop.
vellorin_fuzz_target(image_tag_fuzz
  SOURCES tests/fuzz/image_tag_fuzz.cpp src/services/chat_message_normalization_service.cpp
  DEPS platform_mime platform_text nlohmann_json::nlohmann_json)
