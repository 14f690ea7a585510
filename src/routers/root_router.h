#pragma once

#include <boost/asio/thread_pool.hpp>
// The root router's session routes. GET /api/list_models and GET /api/list_tools come first in
// this router; they belong to the model catalogue and are registered by it before these.

namespace vellorin::services {
class DatabaseService;
}
namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

// GET /api/list_chat_sessions, GET /api/chat_session/{session_id}.
void register_root_session_routes(http::Router& router, services::DatabaseService& db, boost::asio::thread_pool& pool);

}  // namespace vellorin::routers
