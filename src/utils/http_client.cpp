#include "utils/http_client.h"

#include "platform/log/log.h"

#include <chrono>
#include <system_error>

namespace vellorin {

namespace {

using namespace std::chrono_literals;
using http_client::ClientSettings;
using http_client::Duration;

constexpr Duration DEFAULT_TIMEOUT = 300s;
constexpr long MAX_CONNECTIONS = 200;
constexpr long SESSION_MAX_CONNECTIONS_PER_HOST = 50;

void _apply_common(ClientSettings& s, const HttpClientOptions& o) {
    if (o.connect_timeout) {
        s.timeouts.connect = *o.connect_timeout;
    }
    if (o.read_timeout) {
        s.timeouts.read = *o.read_timeout;
    }
    if (o.follow_redirects) {
        s.follow_redirects = *o.follow_redirects;
    }
    if (o.max_connections) {
        s.max_connections = *o.max_connections;
    }
    if (o.max_connections_per_host) {
        s.max_connections_per_host = *o.max_connections_per_host;
    }
    s.tls = o.verify ? http_client::load_tls_context(*o.verify) : HttpClient::tls_context();
}

}  // namespace

std::filesystem::path HttpClient::ca_bundle_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto dir = ec ? std::filesystem::current_path(ec) : exe.parent_path();
    return dir / "resources" / "cacert.pem";
}

std::shared_ptr<const http_client::TlsContext> HttpClient::tls_context() {
    // Built once for the process on first use and only read afterwards. The static's guarded
    // initialisation also covers a blocking client made on the pool.
    static const std::shared_ptr<const http_client::TlsContext> shared = [] {
        try {
            return http_client::load_tls_context(ca_bundle_path());
        } catch (const std::exception& e) {
            log::error(std::string("⚠️ CA bundle unusable, using the system trust store: ") + e.what());
            return http_client::system_tls_context();
        }
    }();
    return shared;
}

ClientSettings HttpClient::primary_settings(const HttpClientOptions& options) {
    ClientSettings s;
    const Duration t = options.timeout.value_or(DEFAULT_TIMEOUT);
    s.timeouts = {.connect = t, .read = t, .total = std::nullopt};
    s.follow_redirects = true;
    s.max_connections = MAX_CONNECTIONS;
    s.reuse_connections = false;
    s.proxy = http_client::ProxyMode::environment;
    _apply_common(s, options);
    return s;
}

ClientSettings HttpClient::session_settings(bool trust_env, const HttpClientOptions& options) {
    ClientSettings s;
    s.timeouts = {.connect = std::nullopt, .read = std::nullopt, .total = options.timeout.value_or(DEFAULT_TIMEOUT)};
    s.max_connections = MAX_CONNECTIONS;
    s.max_connections_per_host = SESSION_MAX_CONNECTIONS_PER_HOST;
    s.reuse_connections = false;
    s.proxy = trust_env ? http_client::ProxyMode::environment : http_client::ProxyMode::none;
    _apply_common(s, options);
    return s;
}

ClientSettings HttpClient::provider_settings(const http_client::Timeouts& timeouts, std::size_t max_body_bytes) {
    ClientSettings s;
    s.timeouts = timeouts;
    s.follow_redirects = false;
    s.proxy = http_client::ProxyMode::environment;
    s.max_body_bytes = max_body_bytes;
    s.tls = nullptr;  // the platform's default trust store
    return s;
}

http_client::Client HttpClient::create(const HttpClientOptions& options) { return http_client::Client(primary_settings(options)); }

http_client::SyncClient HttpClient::create_sync(const HttpClientOptions& options) {
    return http_client::SyncClient(primary_settings(options));
}

http_client::Client HttpClient::create_session(bool trust_env, const HttpClientOptions& options) {
    return http_client::Client(session_settings(trust_env, options));
}

}  // namespace vellorin
