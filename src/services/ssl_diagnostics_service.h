#pragma once
// Read-only diagnostics of the outbound TLS set-up of the installed server: the shipped CA
// bundle, the shared TLS context and real requests over TLS through the factory's clients. No
// outcome is an error: each report says in its body what failed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace vellorin::services {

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

class SslDiagnosticsService {
public:
    // The blocking client's requests run on `pool`.
    explicit SslDiagnosticsService(boost::asio::thread_pool& pool, SslTestTargets targets = {});

    // One request to the echo site: whether TLS works, and what failed when it does not.
    boost::asio::awaitable<nlohmann::ordered_json> quick_test() const;
    // The local checks and then the live requests, each with its result, and a summary.
    boost::asio::awaitable<nlohmann::ordered_json> full_report() const;
    // The CA bundle and whether a TLS context loads from it; reads the bundle file on the
    // caller's thread.
    nlohmann::ordered_json status() const;

private:
    boost::asio::thread_pool& pool_;
    SslTestTargets targets_;
};

}  // namespace vellorin::services
