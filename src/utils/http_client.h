#pragma once
// The one place outbound clients get their transport settings. Three kinds: the primary kind
// (request/response use: ComfyUI, Grsai, image fetching, the chat model transport) and the session
// kind (Replicate, Volcengine, WaveSpeed, media downloads), which both trust one shared TLS context
// built from the CA bundle that ships with the server; and the provider kind (model listing and
// provider probing), which trusts the platform's store.
//
// Every client is made for one task and closes when destroyed; close() ends one early.

#include "platform/http_client/client.h"
#include "platform/http_client/tls_context.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vellorin {

// Settings a caller may replace; anything unset keeps the default of the client's kind.
struct HttpClientOptions {
    std::optional<http_client::Duration> timeout{};  // primary: every phase; session: the whole request
    std::optional<http_client::Duration> connect_timeout{};
    std::optional<http_client::Duration> read_timeout{};
    std::optional<bool> follow_redirects{};
    std::optional<long> max_connections{};
    std::optional<long> max_connections_per_host{};
    // Trusted authorities in place of the shared context (a PEM bundle).
    std::optional<std::filesystem::path> verify{};
};

class HttpClient {
public:
    // Primary kind, on the loop or blocking.
    static http_client::Client create(const HttpClientOptions& options = {});
    static http_client::SyncClient create_sync(const HttpClientOptions& options = {});

    // Session kind; with `trust_env` false the environment's proxies are ignored.
    static http_client::Client create_session(bool trust_env = true, const HttpClientOptions& options = {});

    // The settings each kind resolves to, for callers that build clients themselves.
    static http_client::ClientSettings primary_settings(const HttpClientOptions& options = {});
    static http_client::ClientSettings session_settings(bool trust_env = true, const HttpClientOptions& options = {});
    // Provider kind: exactly the caller's deadlines, no redirects, the environment's proxies, the
    // platform's trust store, and a whole answer refused past `max_body_bytes`.
    static http_client::ClientSettings provider_settings(const http_client::Timeouts& timeouts, std::size_t max_body_bytes);

    // The shared context: built on first use from the shipped bundle, or from the platform's
    // trust store (with a warning in the log) when the bundle cannot be loaded.
    static std::shared_ptr<const http_client::TlsContext> tls_context();

    // Where the shipped bundle is expected: resources/cacert.pem beside the executable.
    static std::filesystem::path ca_bundle_path();
};

}  // namespace vellorin
