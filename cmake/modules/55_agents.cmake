# The agent framework: chat model clients over the outbound client, their stream decoders, tools
# with argument schemas, and the agent group's streamed run.
vellorin_library(platform_agents
  SOURCES
    src/platform/agents/messages.cpp
    src/platform/agents/stream_decoder.cpp
    src/platform/agents/chat_model.cpp
    src/platform/agents/tool.cpp
    src/platform/agents/agent_group.cpp
  DEPS platform_http_client platform_json platform_text nlohmann_json::nlohmann_json)

vellorin_unit_test(platform_agents_test
  SOURCES
    tests/unit/platform/agents/messages_test.cpp
    tests/unit/platform/agents/stream_decoder_test.cpp
    tests/unit/platform/agents/tool_test.cpp
    tests/unit/platform/agents/chat_model_test.cpp
    tests/unit/platform/agents/agent_group_test.cpp
  DEPS platform_agents provider_services outbound_fakes)

vellorin_fuzz_target(agent_stream_decoder_fuzz
  SOURCES tests/fuzz/agent_stream_decoder_fuzz.cpp
  DEPS platform_agents)
