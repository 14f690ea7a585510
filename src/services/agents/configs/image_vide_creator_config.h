#pragma once
#include "services/agents/base_config.h"

#include <string>

namespace vellorin::services {

// The creator's prompt: the base text and its input-image, batch and error-handling sections.
std::string image_video_creator_prompt();

// The creator calls the generation tools the user enabled; it hands over to nobody.
BaseAgentConfig ImageVideoCreatorAgentConfig(nlohmann::ordered_json tool_list);

}  // namespace vellorin::services
