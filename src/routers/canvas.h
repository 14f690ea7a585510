#pragma once

#include <boost/asio/thread_pool.hpp>
// /api/canvas: list, create_empty, get, save, rename, delete. POST /api/canvas/create belongs with
// the chat intake and is registered by it.

namespace vellorin::services {
class DatabaseService;
}
namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

// GET /api/canvas/list. The chat-starting POST /api/canvas/create belongs between this and the
// document routes; the chat intake registers it there.
void register_canvas_list_route(http::Router& router, services::DatabaseService& db, boost::asio::thread_pool& pool);
// POST /api/canvas/create_empty, GET /api/canvas/{id}, POST /api/canvas/{id}/save and /rename,
// DELETE /api/canvas/{id}/delete. The pool carries the document work of open and save (several
// MiB of JSON).
void register_canvas_document_routes(http::Router& router, services::DatabaseService& db, boost::asio::thread_pool& pool);

// Both of the above, for when there is no chat intake yet.
void register_canvas_routes(http::Router& router, services::DatabaseService& db, boost::asio::thread_pool& pool);

}  // namespace vellorin::routers
