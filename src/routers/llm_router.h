#pragma once
// POST /api/llm/chat: one prompt to the chosen model, answered in the response.

namespace vellorin::services {
class LlmChatService;
}
namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

void register_llm_routes(http::Router& router, services::LlmChatService& llm);

}  // namespace vellorin::routers
