# Chat and agents: the agent team with its prompts, the stream processing, the chat intake and
# run task, magic, the direct model chat, and their endpoints.
set(VELLORIN_PROMPT_DIR ${PROJECT_SOURCE_DIR}/src/services/agents/configs/prompts)
set(VELLORIN_PROMPTS planner_prompt planner_handoff_description handoff_rules creator_base creator_input_images creator_batch
    creator_error_handling)
set(prompt_files "")
set(prompt_entries "")
foreach(name IN LISTS VELLORIN_PROMPTS)
  list(APPEND prompt_files ${VELLORIN_PROMPT_DIR}/${name}.txt)
  list(APPEND prompt_entries "${name}=${VELLORIN_PROMPT_DIR}/${name}.txt")
endforeach()
string(REPLACE ";" "\\;" prompt_entries_arg "${prompt_entries}")
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/generated/prompts.cpp
  COMMAND ${CMAKE_COMMAND} -DOUT=${PROJECT_BINARY_DIR}/generated/prompts.cpp -DNAMESPACE=vellorin::services::prompts
          "-DFILES=${prompt_entries_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake
  DEPENDS ${prompt_files} ${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake
  COMMENT "Embedding the agent prompts")

vellorin_library(chat_services
  SOURCES
    ${PROJECT_BINARY_DIR}/generated/prompts.cpp
    src/services/agents/base_config.cpp
    src/services/agents/configs/planner_config.cpp
    src/services/agents/configs/image_vide_creator_config.cpp
    src/services/agents/agent_manager.cpp
    src/services/agents/agent_service.cpp
    src/services/agents/stream_processor.cpp
    src/services/chat_service.cpp
    src/services/magic_service.cpp
    src/services/llm_chat_service.cpp
    src/routers/chat_router.cpp
    src/routers/tool_confirmation.cpp
    src/routers/llm_router.cpp
  DEPS chat_core vellorin_common platform_agents tool_registry provider_services data_services websocket outbound_http platform_http platform_mime
  OPTIONS -Wno-missing-field-initializers)

vellorin_unit_test(chat_services_test
  SOURCES
    tests/unit/services/agents/agent_team_test.cpp
    tests/unit/services/agents/prompts_test.cpp
    tests/unit/services/agents/stream_processor_test.cpp
  DEPS chat_services)
