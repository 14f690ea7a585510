#pragma once
// The Grsai drawing API behind the image pipeline: a synchronous "completions" call for the
// GPT-image family and a submit-then-poll "draw" call for the nano-banana family. Keeps no state:
// the address, the key and the time-outs are read at every call, so a saved configuration or a
// changed environment applies to the next generation.
//
// The helpers in `grsai` are shared with the Sora-2 video tool, which talks to the same service.

#include "platform/http_client/client.h"
#include "tools/image_providers/image_base_provider.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellorin::tools {

namespace grsai {

// The most of one Grsai answer (a whole JSON body, or one line of an event stream) held at once;
// the states it sends are small, so anything near this is a fault, not an answer.
inline constexpr std::size_t MAX_ANSWER_BYTES = 16u * 1024 * 1024;

using Json = nlohmann::ordered_json;

// The base when neither the configuration nor GRSAI_DRAW_BASE_URL gives one.
inline constexpr const char* BUILTIN_BASE_URL = "https://api.grsai.com/v1/";

// An answer with a 4xx or 5xx status.
class StatusError : public std::runtime_error {
public:
    StatusError(int status, const std::string& url);
    int status() const { return status_; }

private:
    int status_;
};

// The poll loop ran past the overall time-out.
class TimeoutError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `field` of provider "grsai" in the provider configuration, "" when absent or not a text.
std::string configured(const services::ConfigService& config, std::string_view field);

// The first non-empty of: the configured api_key, GRSAI_DRAW_API_KEY, OPENAI_API_KEY.
std::string api_key(const services::ConfigService& config);

// Trailing "/" removed, "/v1" appended unless it then ends in "/v1", trailing "/" removed again.
std::string normalize_base_url(std::string_view url);

// The first non-empty of: the configured url, GRSAI_DRAW_BASE_URL, the built-in base; normalised.
std::string draw_base_url(const services::ConfigService& config);

// Seconds from an environment variable, `fallback` when it is unset, empty or not a number.
double env_seconds(const char* name, double fallback);
std::chrono::milliseconds to_duration(double seconds);
// A number of seconds with a fractional part: 2 gives "2.0", 2.5 gives "2.5".
std::string format_seconds(double seconds);

// The part after the first "/", or the whole id.
std::string parse_model_name(std::string_view model);
// The completions call's `size`.
std::string aspect_ratio_to_size(std::string_view aspect_ratio);
// The draw call's `aspectRatio`.
std::string aspect_ratio_to_api(std::string_view aspect_ratio);
// The named option `variants` (default 1) as an integer clamped to 1..2.
int clamp_variants(const Json& variants);

// True for a `code` that the draw call reports as an error: anything but 0, "0" or null.
bool is_error_code(const Json& code);

// A value inside an error message: texts as they are, null as "", everything else as JSON.
std::string render(const Json& value);

// The first 500 characters of `body` read as UTF-8 (broken sequences become U+FFFD), quoted.
std::string body_snippet(std::string_view body);

// The request headers of every call: the bearer key and the JSON content type.
std::vector<http_client::Header> headers(const std::string& key);

// Throws StatusError for a 4xx or 5xx answer.
void raise_for_status(int status, const std::string& url);

// Reads an event stream line by line, keeping the last "data:" object (after `unwrap_data`
// replaced it by its `data` object, where it has one) and stopping once its status is "failed" or
// "succeeded". Lines that are empty, "[DONE]", not JSON or not objects are skipped.
boost::asio::awaitable<std::optional<Json>> read_last_event(http_client::ResponseStream& stream, bool unwrap_data);

// A POST of `body` as JSON to `url` with the headers above.
http_client::Request post_request(std::string url, const std::string& key, const Json& body);

// Failure text for an answer that is not JSON, from its content type, status and whole body.
using NotJsonMessage = std::function<std::string(const std::string& content_type, int status, const std::string& body)>;

// Sends `request` as a streamed POST (a 4xx or 5xx fails with StatusError) and answers the last
// job state: from an event stream through read_last_event, else from the whole JSON answer
// through state_of (nullopt for JSON that is not an object).
boost::asio::awaitable<std::optional<Json>> post_for_state(http_client::Client& client, http_client::Request request,
                                                           bool unwrap_stream_data, NotJsonMessage not_json);

// The job state of a whole JSON answer: its `data` when that is an object, else the answer.
Json state_of(const Json& answer);

// The state's `status` when present and not empty ("" otherwise).
std::string status_of(const Json& state);

}  // namespace grsai

class GrsaiImageProvider : public ImageProviderBase {
public:
    boost::asio::awaitable<ImageResult> generate(MediaContext& ctx, std::string prompt, std::string model, std::string aspect_ratio,
                                                 std::optional<std::vector<std::string>> input_images, nlohmann::ordered_json metadata,
                                                 nlohmann::ordered_json options = nlohmann::ordered_json::object()) override;
};

}  // namespace vellorin::tools
