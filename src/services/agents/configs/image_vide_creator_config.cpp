#include "services/agents/configs/image_vide_creator_config.h"

#include "services/agents/configs/prompts.h"

namespace vellorin::services {

std::string image_video_creator_prompt() {
    std::string out;
    for (auto part : {prompts::creator_base, prompts::creator_input_images, prompts::creator_batch, prompts::creator_error_handling}) {
        out += part;
    }
    return out;
}

BaseAgentConfig ImageVideoCreatorAgentConfig(nlohmann::ordered_json tool_list) {
    return BaseAgentConfig{
        .name = "image_video_creator",
        .tools = tool_list.is_array() ? std::move(tool_list) : nlohmann::ordered_json::array(),
        .system_prompt = image_video_creator_prompt(),
        .handoffs = {},
    };
}

}  // namespace vellorin::services
