#pragma once
// Maps any failure of a model service (a status, the provider's own code, an error text, a raised
// error) to one of twelve stable error codes, each with a fixed message for the user. Pure.

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellorin::services {

struct ErrorClassification {
    std::string error_code;
    std::string message;  // always the fixed message of the code, never the provider's own text
    bool operator==(const ErrorClassification&) const = default;
};

ErrorClassification classify_provider_error(std::optional<int> status_code, std::optional<std::string_view> provider_code,
                                            std::optional<std::string_view> message);

// The status is taken from the text when it names one ("error code: 403").
ErrorClassification classify_provider_exception(std::string_view error_text);
ErrorClassification classify_provider_exception(const std::exception& error);
ErrorClassification classify_provider_exception(const std::exception_ptr& error);  // null: empty text

// Provider code (null when none) and message (possibly empty) of a decoded error body.
std::pair<std::optional<std::string>, std::string> extract_provider_error_details(const nlohmann::ordered_json& payload);

// The three digits after "status code" or "error code" (any case, optional ':' or '=').
std::optional<int> extract_status_code_from_text(std::string_view text);

// `text` with what looks like a credential replaced by "***": the token after "Bearer", "sk-"
// tokens, the values of key, api_key, apikey, token and access_token query parameters, and every
// occurrence of `keys` (the configured keys and the one in use). A key shorter than
// MIN_MASKED_KEY_LENGTH is not searched for, as it would blot out ordinary words. Every text the
// server returns or logs that a provider or a transfer produced goes through this.
inline constexpr std::size_t MIN_MASKED_KEY_LENGTH = 8;
std::string mask_secrets(std::string_view text, const std::vector<std::string>& keys = {});

// The fixed message of a code of this unit; empty for an unknown code.
std::string provider_error_message(std::string_view error_code);

}  // namespace vellorin::services
