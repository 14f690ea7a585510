#pragma once

#include <boost/asio/thread_pool.hpp>
// /api/canvas: list, create_empty, get, save, rename, delete. POST /api/canvas/create belongs with
// the chat intake and is registered by it (see register_canvas_routes).

namespace vellorin::services {
class DatabaseService;
}
namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

// Registers the canvas routes in table order. The chat-starting POST /api/canvas/create goes
// between list and create_empty; the App registers it through `register_canvas_create_route`
// (chat intake) right after calling `register_canvas_list_route`, or leaves it out.
void register_canvas_list_route(http::Router& router, services::DatabaseService& db, boost::asio::thread_pool& pool);
// The pool carries the document work of open and save (several MiB of JSON).
void register_canvas_routes_after_create(http::Router& router, services::DatabaseService& db, boost::asio::thread_pool& pool);

// Both of the above, for when there is no chat intake yet.
void register_canvas_routes(http::Router& router, services::DatabaseService& db, boost::asio::thread_pool& pool);

}  // namespace vellorin::routers
