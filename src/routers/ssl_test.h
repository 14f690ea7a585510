#pragma once
// GET /api/test_ssl, /api/test_ssl_full and /api/ssl_status: the TLS diagnostics. Every answer
// is 200; the outcome is in the body.

namespace vellorin::services {
class SslDiagnosticsService;
}
namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

void register_ssl_test_routes(http::Router& router, services::SslDiagnosticsService& diagnostics);

}  // namespace vellorin::routers
