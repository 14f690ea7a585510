#include "services/ssl_diagnostics_service.h"

#include "fakes/fake_http_server.h"
#include "support/loop_runner.h"
#include "fakes/test_pki.h"

#include <gtest/gtest.h>

namespace vellorin::services {
namespace {

using fakes::FakeHttpServer;
using fakes::FakeReply;
using fakes::FakeRequest;
using Json = nlohmann::ordered_json;

// HTTPS fakes standing in for the public sites, behind a CA the test made.
struct Sites {
    fakes::TestPki pki;
    int echo_status = 200;
    FakeHttpServer server{[this](const FakeRequest& r) {
                              if (r.path == "/echo") {
                                  return FakeReply::json(echo_status, {{"ok", true}});
                              }
                              if (r.path == "/replicate/") {
                                  return FakeReply::json(401, {{"detail", "Unauthenticated"}});
                              }
                              if (r.path == "/openai/") {
                                  return FakeReply::text(421, "Misdirected");
                              }
                              return FakeReply::text(200, "home");
                          },
                          "127.0.0.1", fakes::FakeTls{pki.cert(), pki.key()}};

    SslTestTargets targets(bool trusted) const {
        const std::string base = server.base_url();
        SslTestTargets t{base + "/echo", base + "/search", base + "/code", base + "/replicate/", base + "/openai/", std::nullopt};
        if (trusted) {
            t.verify = pki.ca();
        }
        return t;
    }
};

// Which report of the service a test reads.
enum class Report { quick, full, status };

Json _report(testing::LoopRunner& loop, const SslTestTargets& targets, boost::asio::thread_pool& pool, Report which) {
    const SslDiagnosticsService diagnostics(pool, targets);
    switch (which) {
        case Report::quick: return loop.run(diagnostics.quick_test());
        case Report::full: return loop.run(diagnostics.full_report());
        case Report::status: break;
    }
    return diagnostics.status();
}

TEST(SslDiagnosticsService, LocalStatusReportsTheShippedBundle) {
    testing::LoopRunner loop;
    boost::asio::thread_pool pool(1);
    const Json j = _report(loop, {}, pool, Report::status);
    EXPECT_EQ(j["overall_status"], "ok");
    EXPECT_EQ(j["ca_bundle"]["ca_exists"], true);
    EXPECT_GT(j["ca_bundle"]["ca_size"].get<long>(), 0);
    EXPECT_TRUE(j["ca_bundle"]["ca_path"].get<std::string>().ends_with("resources/cacert.pem"));
    EXPECT_EQ(j["ssl_context"], Json::parse(R"({"creation_ok":true,"error":null})"));
    EXPECT_TRUE(j["environment"].contains("runtime_version"));
    EXPECT_EQ(j["environment"]["bundle_path"], nullptr);
}

TEST(SslDiagnosticsService, QuickTestTellsTlsFailuresFromOthers) {
    Sites sites;
    ASSERT_TRUE(sites.pki.ok());
    testing::LoopRunner loop;
    boost::asio::thread_pool pool(1);

    EXPECT_EQ(_report(loop, sites.targets(true), pool, Report::quick),
              Json::parse(R"({"ssl_working":true,"status_code":200,"message":"SSL configuration is working"})"));

    sites.echo_status = 503;
    auto unexpected = _report(loop, sites.targets(true), pool, Report::quick);
    EXPECT_EQ(unexpected["ssl_working"], false);
    EXPECT_EQ(unexpected["message"], "Unexpected status: 503");

    auto untrusted = _report(loop, sites.targets(false), pool, Report::quick);
    EXPECT_EQ(untrusted["ssl_working"], false);
    EXPECT_EQ(untrusted["error"], "SSL_ERROR");
    EXPECT_TRUE(untrusted["message"].get<std::string>().starts_with("SSL certificate verification failed: "));

    SslTestTargets refused;
    refused.echo_url = "https://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/";
    auto down = _report(loop, refused, pool, Report::quick);
    EXPECT_EQ(down["error"], "CONNECTION_ERROR");
    EXPECT_TRUE(down["message"].get<std::string>().starts_with("Connection failed: "));

    SslTestTargets broken = sites.targets(false);
    broken.verify = "/nonexistent/ca.pem";
    EXPECT_EQ(_report(loop, broken, pool, Report::quick)["error"], "TEST_ERROR");
}

TEST(SslDiagnosticsService, FullReportRunsTheSeriesInOrder) {
    Sites sites;
    ASSERT_TRUE(sites.pki.ok());
    testing::LoopRunner loop;
    boost::asio::thread_pool pool(1);

    const Json ok = _report(loop, sites.targets(true), pool, Report::full);
    EXPECT_EQ(ok["status"], "success") << ok.dump(2);
    EXPECT_EQ(ok["total"], 7);
    EXPECT_EQ(ok["passed"], 7);
    const auto& r = ok["results"];
    EXPECT_EQ(r[0]["message"], "CA bundle found");
    EXPECT_EQ(r[1]["test"], "SSL Context Creation");
    EXPECT_EQ(r[1]["details"]["verify_mode"], "CERT_REQUIRED");
    // The first site answered, so the other two were not tried.
    EXPECT_EQ(r[3]["test"], "HTTPS Test (" + sites.server.base_url() + "/echo)");
    EXPECT_EQ(r[3]["message"], "Status: 200");
    EXPECT_EQ(r[4]["test"], "Replicate API SSL");
    EXPECT_EQ(r[4]["message"], "SSL verification successful (Status: 401)");
    EXPECT_EQ(r[5]["details"]["status_code"], 200);
    EXPECT_EQ(r[6]["message"], "SSL verification successful (HTTP/2 misdirected request - normal)");
    EXPECT_EQ(r[6]["details"]["note"], "421 status is normal for OpenAI API with HTTP/1.1");

    // Untrusted peers: the local tests pass, every live one fails, all three sites are tried.
    const Json partial = _report(loop, sites.targets(false), pool, Report::full);
    EXPECT_EQ(partial["status"], "partial");
    EXPECT_EQ(partial["total"], 9);
    EXPECT_EQ(partial["passed"], 3);
    EXPECT_EQ(partial["failed"], 6);
    const auto& p = partial["results"];
    EXPECT_TRUE(p[3]["message"].get<std::string>().starts_with("Failed: "));
    EXPECT_EQ(p[5]["test"], "HTTPS Test (" + sites.server.base_url() + "/code)");
    EXPECT_TRUE(p[6]["message"].get<std::string>().starts_with("SSL Error: ")) << p[6];
    EXPECT_TRUE(p[8]["message"].get<std::string>().starts_with("SSL Error: ")) << p[8];
}

}  // namespace
}  // namespace vellorin::services
