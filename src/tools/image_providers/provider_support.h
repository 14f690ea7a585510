#pragma once
// What the image and video providers share: their key and address read from the provider
// configuration, clients whose answers are size-bounded, answers parsed with the nesting bound,
// and the texts their failures quote.

#include "platform/http_client/client.h"
#include "platform/log/log.h"
#include "tools/image_providers/image_base_provider.h"
#include "tools/utils/media_context.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vellorin::tools {

// `work`'s result; a failure is logged as "{line_prefix}{message}" and passed on unchanged.
template <class T>
boost::asio::awaitable<T> logging_failures(std::string line_prefix, boost::asio::awaitable<T> work) {
    try {
        co_return co_await std::move(work);
    } catch (const std::exception& e) {
        log::error(line_prefix + e.what());
        throw;
    }
}

// The largest answer a provider may send us. It bounds a base64 image too: about 48 MB of pixels
// in 64 MB of text is far more than one generated image.
inline constexpr std::size_t MAX_PROVIDER_ANSWER_BYTES = 64u << 20;

struct ProviderSettings {
    std::string api_key;
    std::string url;
};

// `api_key` and `url` of `provider` as configured now (blank counts as missing).
ProviderSettings read_provider_settings(MediaContext& ctx, std::string_view provider);
// Throws "还没有配置 {Name} 的 API 密钥，请前往设置页面填写后再试" for a missing key and, when
// `need_url`, "还没有配置 {Name} 的服务地址，请前往设置页面填写后再试" for a missing address (the
// key is tested first).
ProviderSettings require_provider_settings(MediaContext& ctx, std::string_view provider, bool need_url);

// A session-kind client (300 s for the whole request, the environment's proxies) whose whole
// answers stop at MAX_PROVIDER_ANSWER_BYTES.
http_client::Client make_session_client();

// `Authorization` "Bearer {key}" and `Content-Type` "application/json".
std::vector<http_client::Header> bearer_json_headers(const std::string& api_key);

// The answer as JSON, nesting-bounded; throws "{what} is not valid JSON: {reason}" otherwise.
nlohmann::ordered_json parse_answer(std::string_view body, std::string_view what);
// The answer as JSON, or a discarded value.
nlohmann::ordered_json parse_answer_or_discarded(std::string_view body);

// A JSON value as readable text: a string as itself, anything else compact JSON.
std::string json_text(const nlohmann::ordered_json& value);
// An answer for a failure message or a log line: the JSON when it parses, else the first 500
// characters of the body; either way with credentials (and `api_key`) masked, as a service may
// echo them.
std::string answer_text(std::string_view body, const std::string& api_key);
// `text` with credentials and `api_key` masked.
std::string masked(std::string_view text, const std::string& api_key);

// Why a task creation answered `status`: its body's `error` value in text form, or
// "HTTP {status}" when the body has none or is not JSON.
std::string creation_failure_reason(int status, std::string_view body);

// The member at `path` of nested objects, or null when any step is missing or not an object.
const nlohmann::ordered_json* json_at(const nlohmann::ordered_json& value, std::initializer_list<std::string_view> path);
// The text at `path`, or "" when it is missing or not a string.
std::string string_at(const nlohmann::ordered_json& value, std::initializer_list<std::string_view> path);
// A named option of a number type, or `fallback` when it is absent or not a number.
nlohmann::ordered_json number_option(const nlohmann::ordered_json& options, std::string_view key, nlohmann::ordered_json fallback);

// `text` with every occurrence of `needle` removed.
std::string remove_all(std::string text, std::string_view needle);
// `text` without trailing "/".
std::string strip_trailing_slashes(std::string text);

// Stores the image at `source` (a URL, or base64 text when `is_b64`) as a PNG under a fresh image
// id (`image_id`, or a new one when empty) in the current media directory, without generation
// metadata.
boost::asio::awaitable<ImageResult> store_provider_image(MediaContext& ctx, std::string source, bool is_b64 = false,
                                                         std::string image_id = "");

}  // namespace vellorin::tools
