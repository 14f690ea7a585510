#pragma once
// The texts the agents send to the language model, compiled in from the text files beside this
// header, byte for byte (see cmake/embed_texts.cmake).

#include <string_view>

namespace vellorin::services::prompts {

extern const std::string_view planner_prompt;
extern const std::string_view planner_handoff_description;
// Appended to the description of every handoff tool.
extern const std::string_view handoff_rules;
// The creator's prompt is these four joined in this order.
extern const std::string_view creator_base;
extern const std::string_view creator_input_images;
extern const std::string_view creator_batch;
extern const std::string_view creator_error_handling;

}  // namespace vellorin::services::prompts
