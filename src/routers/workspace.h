#pragma once
// Workspace documents and local browsing under /api. All file work runs on the blocking pool.

#include <boost/asio/thread_pool.hpp>

namespace vellorin::services {
class WorkspaceService;
}
namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

void register_workspace_routes(http::Router& router, services::WorkspaceService& workspace, boost::asio::thread_pool& pool);

}  // namespace vellorin::routers
