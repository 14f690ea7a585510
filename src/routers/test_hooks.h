#pragma once
// Routes the realtime and integration suites drive: a broadcast as any producer would make one,
// a server-side close of every realtime session, and a multipart upload that reports what arrived
// (for the upload benchmark, until an upload endpoint exists), and a tool for the chat suites.
// Registered only when VELLORIN_TEST_HOOKS=1.

#include "services/tool_service.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

struct TestHooks {
    std::function<boost::asio::awaitable<void>(std::string session_id, std::optional<std::string> canvas_id, nlohmann::ordered_json event)>
        broadcast;
    std::function<void()> close_all;
};

void register_test_hook_routes(http::Router& router, TestHooks hooks);

// `test_fetch`, a tool the chat suites enable: it GETs the `url` argument and returns
// "fetched <status>: <body>", so a fake on loopback sees when each call starts, ends or is
// abandoned.
services::ToolInfo make_test_fetch_tool();

}  // namespace vellorin::routers
