#include "routers/ssl_test.h"

#include "fakes/fake_http_server.h"
#include "support/loop_runner.h"
#include "platform/http/router.h"
#include "services/ssl_diagnostics_service.h"
#include "support/request_builder.h"

#include <gtest/gtest.h>

namespace vellorin::routers {
namespace {

using Json = nlohmann::ordered_json;

// The reports themselves are the service's to test; here each path must answer 200 with the
// report it names, failures included (nothing listens on the targets).
TEST(SslTestRoutes, EachPathAnswersItsReport) {
    testing::LoopRunner loop;
    boost::asio::thread_pool pool(1);
    const std::string down = "https://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/";
    services::SslDiagnosticsService diagnostics(pool, services::SslTestTargets{down, down, down, down, down, std::nullopt});
    http::Router router;
    register_ssl_test_routes(router, diagnostics);

    const auto get = [&](const std::string& path) {
        http::Request req = testing::make_request("GET", path);
        auto resp = loop.run(router.dispatch(req));
        EXPECT_EQ(resp.status, 200) << path;
        return resp.body;
    };
    EXPECT_EQ(get("/api/ssl_status"), http::dump_json(diagnostics.status()));
    EXPECT_EQ(get("/api/test_ssl"), http::dump_json(loop.run(diagnostics.quick_test())));
    const Json full = Json::parse(get("/api/test_ssl_full"));
    EXPECT_EQ(full["status"], "partial");
    EXPECT_EQ(full["results"][3]["test"], "HTTPS Test (" + down + ")");
}

}  // namespace
}  // namespace vellorin::routers
