#include "routers/root_router.h"

#include "platform/http/errors.h"
#include "platform/http/router.h"
#include "platform/loop/loop.h"
#include "services/db_service.h"

namespace vellorin::routers {

using services::DatabaseService;

namespace {

struct Ctx {
    DatabaseService& db;
    boost::asio::thread_pool& pool;
};

using http::Request;
using http::Response;
using services::Json;

boost::asio::awaitable<Response> list_chat_sessions(Ctx c, Request& req) {
    // Written straight to text on the pool: the listing of every session is the hot read of
    // the sidebar, and building it as a document first costs more than the query.
    std::string body = co_await loop::run_blocking(c.pool, [&] { return c.db.list_sessions_text_sync(""); });
    co_return Response::text(std::move(body), "application/json");
}

boost::asio::awaitable<Response> get_chat_session(Ctx c, Request& req) {
    const std::string id = req.path_param("session_id");
    std::string body = co_await loop::run_blocking(c.pool, [&] { return http::dump_json(c.db.get_chat_history_sync(id)); });
    co_return Response::text(std::move(body), "application/json");
}

}  // namespace

void register_chat_session_routes(http::Router& router, DatabaseService& db, boost::asio::thread_pool& pool) {
    const Ctx c{db, pool};
    router.get("/api/list_chat_sessions", [c](Request& r) { return list_chat_sessions(c, r); });
    router.get("/api/chat_session/{session_id}", [c](Request& r) { return get_chat_session(c, r); });
}

}  // namespace vellorin::routers
