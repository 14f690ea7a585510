#pragma once

#include <boost/asio/thread_pool.hpp>
// The root router's chat session routes. Its other two, GET /api/list_models and
// /api/list_tools, belong to the model catalogue and are registered with it (model_listing.h).

namespace vellorin::services {
class DatabaseService;
}
namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

// GET /api/list_chat_sessions, GET /api/chat_session/{session_id}.
void register_chat_session_routes(http::Router& router, services::DatabaseService& db, boost::asio::thread_pool& pool);

}  // namespace vellorin::routers
