#pragma once
// Read-only diagnostics of the outbound TLS set-up of the installed server: the shipped CA
// bundle, the shared TLS context and real requests over TLS through the factory's clients. Every
// answer is 200; the outcome is in the body.

#include "platform/http/router.h"

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace vellorin::routers {

// Where the live requests go. Tests point them at local fakes.
struct SslTestTargets {
    std::string echo_url = "https://httpbin.org/get";
    std::string search_url = "https://www.google.com/";
    std::string code_hosting_url = "https://api.github.com/";
    std::string replicate_url = "https://api.replicate.com/v1/";
    std::string openai_url = "https://api.openai.com/v1/";
    // Trust these authorities for the live requests instead of the shared context (tests only).
    std::optional<std::filesystem::path> verify;
};

// GET /api/test_ssl, /api/test_ssl_full and /api/ssl_status. The blocking client's requests run
// on `pool`.
void register_ssl_test_routes(http::Router& router, boost::asio::thread_pool& pool, SslTestTargets targets = {});

}  // namespace vellorin::routers
