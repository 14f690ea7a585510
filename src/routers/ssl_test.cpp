#include "routers/ssl_test.h"

#include "platform/http/router.h"
#include "services/ssl_diagnostics_service.h"

namespace vellorin::routers {

namespace {

using services::SslDiagnosticsService;

boost::asio::awaitable<http::Response> _test_ssl(const SslDiagnosticsService& diagnostics) {
    co_return http::Response::json(co_await diagnostics.quick_test());
}

boost::asio::awaitable<http::Response> _test_ssl_full(const SslDiagnosticsService& diagnostics) {
    co_return http::Response::json(co_await diagnostics.full_report());
}

boost::asio::awaitable<http::Response> _ssl_status(const SslDiagnosticsService& diagnostics) {
    co_return http::Response::json(diagnostics.status());
}

}  // namespace

void register_ssl_test_routes(http::Router& router, SslDiagnosticsService& diagnostics) {
    router.get("/api/test_ssl", [&diagnostics](http::Request&) { return _test_ssl(diagnostics); });
    router.get("/api/test_ssl_full", [&diagnostics](http::Request&) { return _test_ssl_full(diagnostics); });
    router.get("/api/ssl_status", [&diagnostics](http::Request&) { return _ssl_status(diagnostics); });
}

}  // namespace vellorin::routers
