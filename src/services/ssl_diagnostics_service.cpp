#include "services/ssl_diagnostics_service.h"

#include "platform/loop/loop.h"
#include "utils/http_client.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vellorin::services {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using http_client::ErrorKind;
using http_client::Request;
using http_client::TransferError;

// Running as the packaged application: IS_PACKAGED is exactly "1".
bool _is_bundled() {
    const char* v = std::getenv("IS_PACKAGED");
    return v && std::string_view(v) == "1";
}

Json _environment() {
    Json bundle_path = nullptr;
    if (_is_bundled()) {
        bundle_path = HttpClient::ca_bundle_path().parent_path().string();
    }
    return {{"runtime_version",
             "vellorin-server (C++20, " + http_client::transfer_library_version() + ", " + http_client::tls_library_version() + ")"},
            {"is_bundled", _is_bundled()},
            {"bundle_path", bundle_path}};
}

HttpClientOptions _options(const SslTestTargets& t, http_client::Duration timeout) {
    HttpClientOptions o;
    o.timeout = timeout;
    o.verify = t.verify;
    return o;
}

Request _get(const std::string& url) {
    Request r;
    r.url = url;
    return r;
}

struct TestResult {
    std::string test{};
    bool success = false;
    std::string message{};
    Json details = Json::object();
    Json to_json() const { return {{"test", test}, {"success", success}, {"message", message}, {"details", details}}; }
};

// Runs a request on the blocking client from the pool; the loop stays free meanwhile.
boost::asio::awaitable<http_client::Response> _sync_get(boost::asio::thread_pool& pool, HttpClientOptions options, std::string url) {
    // The job captures this frame's values by reference: the frame stays suspended, and so alive,
    // until the pool has finished.
    auto job = [&options, &url] {
        auto client = HttpClient::create_sync(options);
        return client.send(_get(url));
    };
    co_return co_await loop::run_blocking(pool, job);
}

// The three outcomes the live-request tests share: an answer, a TLS failure, another failure.
template <class Judge>
boost::asio::awaitable<TestResult> _live_test(std::string label, boost::asio::awaitable<http_client::Response> call, Judge judge) {
    TestResult r{std::move(label)};
    try {
        auto resp = co_await std::move(call);
        judge(resp, r);
    } catch (const TransferError& e) {
        r.message = std::string(e.kind() == ErrorKind::tls ? "SSL Error: " : "Connection Error: ") + e.what();
    } catch (const std::exception& e) {
        r.message = std::string("Connection Error: ") + e.what();
    }
    co_return r;
}

boost::asio::awaitable<http_client::Response> _async_get(HttpClientOptions options, std::string url) {
    auto client = HttpClient::create(options);
    co_return co_await client.send(_get(url));
}

boost::asio::awaitable<Json> _test_ssl(SslTestTargets targets) {
    Json body;
    try {
        auto client = HttpClient::create(_options(targets, 5s));
        try {
            auto resp = co_await client.send(_get(targets.echo_url));
            body = {{"ssl_working", resp.status == 200},
                    {"status_code", resp.status},
                    {"message", resp.status == 200 ? std::string("SSL configuration is working")
                                                   : "Unexpected status: " + std::to_string(resp.status)}};
        } catch (const TransferError& e) {
            if (e.kind() == ErrorKind::tls) {
                body = {{"ssl_working", false},
                        {"error", "SSL_ERROR"},
                        {"message", std::string("SSL certificate verification failed: ") + e.what()}};
            } else {
                body = {{"ssl_working", false}, {"error", "CONNECTION_ERROR"}, {"message", std::string("Connection failed: ") + e.what()}};
            }
        }
    } catch (const std::exception& e) {
        body = {{"ssl_working", false}, {"error", "TEST_ERROR"}, {"message", std::string("SSL test failed: ") + e.what()}};
    }
    co_return body;
}

// The shipped CA bundle as found on disk.
struct BundleFile {
    std::filesystem::path path;
    bool exists = false;
    std::uintmax_t size = 0;  // what file_size answered, which is -1 when it failed
    bool size_failed = false;
};

BundleFile _find_bundle() {
    BundleFile f{HttpClient::ca_bundle_path()};
    std::error_code ec;
    f.exists = std::filesystem::is_regular_file(f.path, ec);
    f.size = f.exists ? std::filesystem::file_size(f.path, ec) : 0;
    f.size_failed = static_cast<bool>(ec);
    return f;
}

Json _ssl_status() {
    Json body;
    try {
        const BundleFile bundle = _find_bundle();
        Json context = {{"creation_ok", true}, {"error", nullptr}};
        try {
            http_client::load_tls_context(bundle.path);
        } catch (const std::exception& e) {
            context = {{"creation_ok", false}, {"error", e.what()}};
        }
        const bool ok = bundle.exists && context["creation_ok"].get<bool>();
        body = {{"environment", _environment()},
                {"ca_bundle",
                 {{"ca_path", bundle.path.string()},
                  {"ca_exists", bundle.exists},
                  {"ca_size", bundle.size_failed ? std::uintmax_t{0} : bundle.size}}},
                {"ssl_context", context},
                {"overall_status", ok ? "ok" : "error"}};
    } catch (const std::exception& e) {
        body = {{"overall_status", "error"}, {"error", e.what()}};
    }
    return body;
}

boost::asio::awaitable<std::vector<TestResult>> _full_tests(SslTestTargets targets, boost::asio::thread_pool& pool) {
    std::vector<TestResult> results;

    TestResult bundle{"CA Bundle"};
    try {
        const BundleFile file = _find_bundle();
        bundle.success = file.exists && file.size > 0;
        bundle.message = std::string("CA bundle ") + (file.exists ? "found" : "not found");
        bundle.details = {{"path", file.path.string()},
                          {"exists", file.exists},
                          {"size", file.exists ? std::to_string(file.size) + " bytes" : "N/A"},
                          {"is_bundled", _is_bundled()}};
    } catch (const std::exception& e) {
        bundle.message = std::string("Error: ") + e.what();
    }
    results.push_back(bundle);

    TestResult context{"SSL Context Creation"};
    try {
        auto ctx = HttpClient::tls_context();
        context.success = ctx != nullptr;
        context.message = "SSL context created successfully";
        context.details = {{"protocol", "TLS, client side (" + http_client::tls_library_version() + ")"}, {"verify_mode", "CERT_REQUIRED"}};
    } catch (const std::exception& e) {
        context.message = std::string("Failed: ") + e.what();
    }
    results.push_back(context);

    TestResult client_creation{"HTTP Client Creation"};
    try {
        auto client = HttpClient::create_sync();
        const auto& tls = client.settings().tls;
        client_creation.success = true;
        client_creation.message = "Synchronous client created successfully";
        client_creation.details = {
            {"client_type", "vellorin SyncClient (libcurl)"},
            {"verify_info", "peer and host name verified against " +
                                (tls && tls->ca_file ? tls->ca_file->string() : std::string("the system trust store"))}};
        client.close();
    } catch (const std::exception& e) {
        client_creation.message = std::string("Failed: ") + e.what();
    }
    results.push_back(client_creation);

    if (context.success) {
        for (const auto& url : {targets.echo_url, targets.search_url, targets.code_hosting_url}) {
            TestResult r{"HTTPS Test (" + url + ")"};
            try {
                auto resp = co_await _async_get(_options(targets, 10s), url);
                r.success = resp.status == 200 || resp.status == 301 || resp.status == 302;
                r.message = "Status: " + std::to_string(resp.status);
                r.details = {{"url", resp.url}};
            } catch (const std::exception& e) {
                r.message = std::string("Failed: ") + e.what();
            }
            results.push_back(r);
            if (r.success) {
                break;
            }
        }
        results.push_back(co_await _live_test("Replicate API SSL", _async_get(_options(targets, 15s), targets.replicate_url),
                                              [](const http_client::Response& resp, TestResult& r) {
                                                  const int s = resp.status;
                                                  r.success = s == 200 || s == 401 || s == 403 || s == 404;
                                                  r.message =
                                                      std::string(r.success ? "SSL verification successful" : "SSL verification failed") +
                                                      " (Status: " + std::to_string(s) + ")";
                                                  r.details = {{"status_code", s}};
                                              }));
    }

    if (client_creation.success) {
        results.push_back(co_await _live_test("Sync HTTPS Request", _sync_get(pool, _options(targets, 10s), targets.echo_url),
                                              [](const http_client::Response& resp, TestResult& r) {
                                                  r.success = resp.status == 200;
                                                  r.message = std::string(r.success ? "Sync request successful" : "Sync request failed") +
                                                              " (Status: " + std::to_string(resp.status) + ")";
                                                  r.details = {{"status_code", resp.status}};
                                              }));
        results.push_back(co_await _live_test("OpenAI API SSL", _sync_get(pool, _options(targets, 15s), targets.openai_url),
                                              [](const http_client::Response& resp, TestResult& r) {
                                                  const int s = resp.status;
                                                  Json note = nullptr;
                                                  if (s == 421) {
                                                      r.success = true;
                                                      r.message = "SSL verification successful (HTTP/2 misdirected request - normal)";
                                                      note = "421 status is normal for OpenAI API with HTTP/1.1";
                                                  } else {
                                                      r.success = s == 200 || s == 401 || s == 403 || s == 404;
                                                      r.message = std::string(r.success ? "SSL verification successful"
                                                                                        : "SSL verification failed") +
                                                                  " (Status: " + std::to_string(s) + ")";
                                                  }
                                                  r.details = {{"status_code", s}, {"note", note}};
                                              }));
    }
    co_return results;
}

boost::asio::awaitable<Json> _test_ssl_full(SslTestTargets targets, boost::asio::thread_pool& pool) {
    Json body;
    try {
        const auto results = co_await _full_tests(targets, pool);
        Json list = Json::array();
        int passed = 0;
        for (const auto& r : results) {
            passed += r.success ? 1 : 0;
            list.push_back(r.to_json());
        }
        const int total = static_cast<int>(results.size());
        body = {{"status", passed == total ? "success"
                           : passed > 0    ? "partial"
                                           : "failed"},
                {"total", total},
                {"passed", passed},
                {"failed", total - passed},
                {"results", list},
                {"environment", _environment()}};
    } catch (const std::exception& e) {
        body = {{"status", "error"}, {"message", std::string("SSL test failed: ") + e.what()}};
    }
    co_return body;
}

}  // namespace

SslDiagnosticsService::SslDiagnosticsService(boost::asio::thread_pool& pool, SslTestTargets targets)
    : pool_(pool), targets_(std::move(targets)) {}

boost::asio::awaitable<Json> SslDiagnosticsService::quick_test() const { return _test_ssl(targets_); }

boost::asio::awaitable<Json> SslDiagnosticsService::full_report() const { return _test_ssl_full(targets_, pool_); }

Json SslDiagnosticsService::status() const { return _ssl_status(); }

}  // namespace vellorin::services
