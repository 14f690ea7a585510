#pragma once
// Checks configured model services for real: reads a provider's catalogue, judges configured
// model names against it and sends a one-token test call. Nothing here throws for a failure of
// the service or the network; every outcome is a record with a status, a code and a message.
// Runs on the loop; each call makes its own clients of the provider kind (HttpClient: platform
// trust store, no redirects, proxies from the environment).

#include "platform/http_client/types.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellorin::services {

// The largest answer read from a model service while probing or listing. Catalogues of the large
// aggregators are a few MiB; anything far beyond is not an answer to keep in memory.
inline constexpr std::size_t MAX_PROVIDER_ANSWER_BYTES = 16 * 1024 * 1024;

enum class ValidationStatus { valid, invalid, unverified };
std::string to_string(ValidationStatus status);

struct ProviderProbeResult {
    bool ok = false;
    std::string message;
    std::optional<std::string> error_code;
    std::optional<std::string> tested_model;
    ValidationStatus status = ValidationStatus::unverified;

    // ok, message, status, and error_code / tested_model when present.
    nlohmann::ordered_json to_json() const;
};

struct ModelDiscoveryResult {
    ValidationStatus status = ValidationStatus::unverified;
    std::vector<std::string> model_ids;  // catalogue order, without repeats
    std::optional<std::string> error_code;
    std::optional<std::string> message;

    bool contains(std::string_view id) const;
};

struct ProviderModelValidationResult {
    ValidationStatus status = ValidationStatus::unverified;
    std::string message;
    std::optional<std::string> error_code;
    std::optional<std::string> tested_model;

    nlohmann::ordered_json to_json() const;  // status, message, and error_code / tested_model when present
};

struct ModelNameJudgement {
    ValidationStatus status = ValidationStatus::unverified;
    std::optional<std::string> error_code;
    std::optional<std::string> message;
};

// Deadlines of the catalogue read and of the probe's calls; tests shorten them.
struct ProbeTimeouts {
    http_client::Timeouts discovery{.connect = std::chrono::milliseconds(2500), .read = {}, .total = std::chrono::seconds(8)};
    http_client::Timeouts probe{.connect = std::chrono::seconds(3), .read = {}, .total = std::chrono::seconds(12)};
};

// "invalid" for codes that prove the configuration wrong, "unverified" for every other.
ValidationStatus validation_status_from_error_code(std::optional<std::string_view> error_code);

// False for the DashScope compatible-mode catalogue, which lists only part of what it serves.
bool is_authoritative_catalogue(std::string_view provider, std::string_view url);

// The first name, in map order, whose entry is not an object or whose type is empty, missing or
// "text".
std::optional<std::string> pick_text_model_name(const nlohmann::ordered_json& models);

boost::asio::awaitable<ModelDiscoveryResult> discover_provider_text_models(std::string url, std::string api_key,
                                                                           ProbeTimeouts timeouts = {});

ModelNameJudgement validate_configured_model_name(std::string_view provider, std::string_view url, std::string_view model_name,
                                                  const ModelDiscoveryResult& discovery);

boost::asio::awaitable<ProviderProbeResult> probe_provider_config(std::string provider, std::string url, std::string api_key,
                                                                  nlohmann::ordered_json models, ProbeTimeouts timeouts = {});

boost::asio::awaitable<ProviderModelValidationResult> validate_provider_model(std::string provider, std::string url, std::string api_key,
                                                                              std::string model_name, std::string model_type = "text",
                                                                              ProbeTimeouts timeouts = {});

}  // namespace vellorin::services
