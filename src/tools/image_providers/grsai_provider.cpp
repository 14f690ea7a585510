#include "tools/image_providers/grsai_provider.h"

#include "common.h"
#include "platform/json/json_bounded.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/text/text.h"
#include "services/assets_paths.h"
#include "services/config_service.h"
#include "tools/utils/image_utils.h"
#include "utils/http_client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace vellorin::tools {

namespace grsai {

namespace {

constexpr std::size_t SNIPPET_CHARS = 500;

std::string _env(const char* name) {
    auto v = env_value(name);
    return v ? *v : std::string();
}

std::string _reason_phrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

std::string _status_text(int status, const std::string& url) {
    std::string phrase = _reason_phrase(status);
    std::string code = std::to_string(status) + (phrase.empty() ? "" : " " + phrase);
    return std::string(status >= 500 ? "Server error '" : "Client error '") + code + "' for url '" + url + "'";
}

// Invalid UTF-8 would make the JSON rendering of a snippet throw; the service's bytes are
// replaced, never trusted.
std::string _utf8_replaced(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t plausible = 1;
        std::size_t n = text::utf8_sequence_length(s, i, &plausible);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += plausible > 0 ? plausible : 1;
        }
    }
    return out;
}

}  // namespace

StatusError::StatusError(int status, const std::string& url) : std::runtime_error(_status_text(status, url)), status_(status) {}

std::string configured(const services::ConfigService& config, std::string_view field) {
    const Json& cfg = config.get_config();
    if (!cfg.is_object()) {
        return "";
    }
    auto p = cfg.find("grsai");
    if (p == cfg.end() || !p->is_object()) {
        return "";
    }
    auto f = p->find(std::string(field));
    return f != p->end() && f->is_string() ? f->get<std::string>() : std::string();
}

std::string api_key(const services::ConfigService& config) {
    for (std::string v : {configured(config, "api_key"), _env("GRSAI_DRAW_API_KEY"), _env("OPENAI_API_KEY")}) {
        if (!v.empty()) {
            return v;
        }
    }
    return "";
}

std::string normalize_base_url(std::string_view url) {
    std::string s(url);
    while (!s.empty() && s.back() == '/') {
        s.pop_back();
    }
    if (!s.ends_with("/v1")) {
        s += "/v1";
    }
    while (!s.empty() && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

std::string draw_base_url(const services::ConfigService& config) {
    for (std::string v : {configured(config, "url"), _env("GRSAI_DRAW_BASE_URL")}) {
        if (!v.empty()) {
            return normalize_base_url(v);
        }
    }
    return normalize_base_url(BUILTIN_BASE_URL);
}

double env_seconds(const char* name, double fallback) {
    std::string v(text::trim(_env(name)));
    if (v.empty()) {
        return fallback;
    }
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (end == v.c_str() || *end != '\0' || !std::isfinite(d) || d < 0) {
        return fallback;
    }
    return d;
}

std::chrono::milliseconds to_duration(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

std::string format_seconds(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", seconds);
    std::string s = buf;
    if (s.find_first_of(".eEn") == std::string::npos) {
        s += ".0";
    }
    return s;
}

std::string parse_model_name(std::string_view model) {
    auto slash = model.find('/');
    return std::string(slash == std::string_view::npos ? model : model.substr(slash + 1));
}

std::string aspect_ratio_to_size(std::string_view ar) {
    if (ar == "auto" || ar == "1:1" || ar == "2:3" || ar == "3:2") {
        return std::string(ar);
    }
    if (ar == "3:4" || ar == "9:16") {
        return "2:3";
    }
    if (ar == "4:3" || ar == "16:9") {
        return "3:2";
    }
    return "auto";
}

std::string aspect_ratio_to_api(std::string_view ar) {
    for (std::string_view ok : {"auto", "1:1", "3:4", "4:3", "16:9", "9:16"}) {
        if (ar == ok) {
            return std::string(ar);
        }
    }
    return "auto";
}

int clamp_variants(const Json& variants) {
    long long n = 1;
    if (variants.is_number_integer()) {
        n = variants.get<long long>();
    } else if (variants.is_number_float()) {
        double d = variants.get<double>();
        n = std::isfinite(d) ? static_cast<long long>(d) : 1;
    } else if (variants.is_string()) {
        std::string s(text::trim(variants.get<std::string>()));
        long long parsed = 1;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
        n = ec == std::errc() && ptr == s.data() + s.size() ? parsed : 1;
    }
    return static_cast<int>(std::clamp<long long>(n, 1, 2));
}

bool is_error_code(const Json& code) {
    if (code.is_null()) {
        return false;
    }
    if (code.is_number()) {
        return code.get<double>() != 0;
    }
    return !(code.is_string() && code.get<std::string>() == "0");
}

std::string render(const Json& value) {
    if (value.is_null()) {
        return "";
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string body_snippet(std::string_view body) {
    std::string decoded = _utf8_replaced(body);
    return Json(std::string(text::utf8_prefix(decoded, SNIPPET_CHARS))).dump();
}

std::vector<http_client::Header> headers(const std::string& key) {
    return {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
}

void raise_for_status(int status, const std::string& url) {
    if (status >= 400 && status <= 599) {
        throw StatusError(status, url);
    }
}

Json state_of(const Json& answer) {
    auto d = answer.find("data");
    return d != answer.end() && d->is_object() ? *d : answer;
}

std::string status_of(const Json& state) {
    auto s = state.find("status");
    if (s == state.end() || s->is_null()) {
        return "";
    }
    return render(*s);
}

void _check_answer_size(std::size_t held) {
    if (held > MAX_ANSWER_BYTES) {
        throw std::runtime_error("Grsai answer is larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes");
    }
}

boost::asio::awaitable<std::string> _read_bounded(http_client::ResponseStream& stream) {
    std::string body;
    while (auto piece = co_await stream.next()) {
        body += *piece;
        _check_answer_size(body.size());
    }
    co_return body;
}

boost::asio::awaitable<std::optional<Json>> read_last_event(http_client::ResponseStream& stream, bool unwrap_data) {
    std::optional<Json> last;
    std::string pending;
    // True once the state says the job has ended; the rest of the stream is not read.
    auto take_line = [&](std::string_view raw) {
        std::string_view line = text::trim(raw);
        if (!line.starts_with("data:")) {
            return false;
        }
        std::string_view payload = text::trim(line.substr(5));
        if (payload.empty() || payload == "[DONE]") {
            return false;
        }
        Json obj = json_bounded::parse_or_discarded(payload);
        if (obj.is_discarded() || !obj.is_object()) {
            return false;
        }
        last = unwrap_data ? state_of(obj) : std::move(obj);
        std::string status = status_of(*last);
        return status == "failed" || status == "succeeded";
    };
    while (auto piece = co_await stream.next()) {
        pending += *piece;
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (take_line(std::string_view(pending).substr(start, nl - start))) {
                co_return last;
            }
        }
        pending.erase(0, start);
        _check_answer_size(pending.size());
    }
    if (!pending.empty()) {
        take_line(pending);
    }
    co_return last;
}

http_client::Request post_request(std::string url, const std::string& key, const Json& body) {
    http_client::Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers = headers(key);
    r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return r;
}

boost::asio::awaitable<std::optional<Json>> post_for_state(http_client::Client& client, http_client::Request request,
                                                           bool unwrap_stream_data, NotJsonMessage not_json) {
    std::string url = request.url;
    http_client::ResponseStream stream = co_await client.open(std::move(request));
    raise_for_status(stream.status(), url);
    std::string content_type(stream.header("Content-Type").value_or(""));
    if (text::ascii_lower(content_type).find("text/event-stream") != std::string::npos) {
        co_return co_await read_last_event(stream, unwrap_stream_data);
    }
    std::string raw = co_await _read_bounded(stream);
    Json answer = json_bounded::parse_or_discarded(raw);
    if (answer.is_discarded()) {
        throw std::runtime_error(not_json(content_type, stream.status(), raw));
    }
    if (!answer.is_object()) {
        co_return std::nullopt;
    }
    co_return state_of(answer);
}

}  // namespace grsai

namespace {

using grsai::Json;

struct Settings {
    std::string base_url;
    std::string key;
    double timeout_s;
    double poll_s;
};

Settings _settings(const services::ConfigService& config) {
    return {grsai::draw_base_url(config), grsai::api_key(config), grsai::env_seconds("GRSAI_DRAW_TIMEOUT_S", 300.0),
            grsai::env_seconds("GRSAI_DRAW_POLL_INTERVAL_S", 1.0)};
}

http_client::Request _post(const Settings& s, const std::string& path, const Json& body) {
    return grsai::post_request(s.base_url + path, s.key, body);
}

std::string _not_json(const std::string& url, std::string_view content_type, int status, std::string_view snippet_source) {
    return "Grsai response is not valid JSON: url=" + url + ", content-type=" + std::string(content_type) +
           ", status=" + std::to_string(status) + ", body_snippet=" + grsai::body_snippet(snippet_source);
}

boost::asio::awaitable<Json> _post_json(http_client::Client& client, const Settings& s, std::string path, Json body) {
    http_client::Request req = _post(s, path, body);
    std::string url = req.url;
    http_client::Response res = co_await client.send(std::move(req));
    grsai::raise_for_status(res.status, url);
    Json answer = json_bounded::parse_or_discarded(res.body);
    if (answer.is_discarded()) {
        throw std::runtime_error(_not_json(url, res.header("Content-Type").value_or(""), res.status, text::trim(res.body)));
    }
    if (answer.is_object()) {
        auto code = answer.find("code");
        if (code != answer.end() && grsai::is_error_code(*code)) {
            throw std::runtime_error("Grsai draw error: code=" + grsai::render(*code) +
                                     ", msg=" + grsai::render(answer.value("msg", Json())));
        }
        co_return answer;
    }
    co_return Json{{"raw", std::move(answer)}};
}

Json _value(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() ? *it : Json();
}

boost::asio::awaitable<ImageResult> _store(MediaContext& ctx, std::string url, Json metadata) {
    std::string image_id = generate_image_id();
    StoredImage stored = co_await get_image_info_and_save(ctx, std::move(url), services::get_assets_dir(ctx.settings) / image_id, false,
                                                          std::move(metadata));
    co_return ImageResult{stored.mime_type, stored.width, stored.height, image_id + "." + stored.extension};
}

void _fail_unless_succeeded(const Json& state) {
    std::string status = grsai::status_of(state);
    if (status.empty() || status == "succeeded") {
        return;
    }
    if (status == "failed") {
        throw std::runtime_error("Grsai draw failed: reason=" + grsai::render(_value(state, "failure_reason")) +
                                 " error=" + grsai::render(_value(state, "error")));
    }
    throw std::runtime_error("Grsai draw status=" + status + ": " + grsai::render(state));
}

boost::asio::awaitable<ImageResult> _generate_completions(MediaContext& ctx, http_client::Client& client, const Settings& s,
                                                          std::string prompt, std::string model_name, std::string aspect_ratio,
                                                          std::optional<std::vector<std::string>> input_images, Json metadata,
                                                          Json options) {
    std::string size = grsai::aspect_ratio_to_size(aspect_ratio);
    int variants = grsai::clamp_variants(options.is_object() ? options.value("variants", Json(1)) : Json(1));
    Json body = {{"model", model_name}, {"prompt", prompt}, {"size", size}, {"variants", variants}};
    if (input_images && !input_images->empty()) {
        body["urls"] = *input_images;
    }
    http_client::Request req = _post(s, "/draw/completions", body);
    std::optional<Json> event = co_await grsai::post_for_state(
        client, req, false, [url = req.url](const std::string& content_type, int status, const std::string& raw) {
            return _not_json(url, content_type, status, raw);
        });
    if (!event || event->empty()) {
        throw std::runtime_error("Grsai draw completions returned no data");
    }
    _fail_unless_succeeded(*event);

    Json image_url = _value(*event, "url");
    Json width = _value(*event, "width");
    Json height = _value(*event, "height");
    if (grsai::render(image_url).empty()) {
        Json results = _value(*event, "results");
        if (results.is_array() && !results.empty() && results[0].is_object()) {
            image_url = _value(results[0], "url");
            width = _value(results[0], "width");
            height = _value(results[0], "height");
        }
    }
    if (!image_url.is_string() || image_url.get<std::string>().empty()) {
        throw std::runtime_error("Grsai draw completions missing url: " + grsai::render(*event));
    }
    metadata["provider"] = "grsai";
    metadata["endpoint"] = "/v1/draw/completions";
    metadata["model"] = model_name;
    metadata["size"] = size;
    metadata["variants"] = variants;
    metadata["task_id"] = _value(*event, "task_id");
    metadata["reported_width"] = width;
    metadata["reported_height"] = height;
    co_return co_await _store(ctx, image_url.get<std::string>(), std::move(metadata));
}

boost::asio::awaitable<ImageResult> _generate_draw(MediaContext& ctx, http_client::Client& client, const Settings& s, std::string prompt,
                                                   std::string model_name, std::string aspect_ratio,
                                                   std::optional<std::vector<std::string>> input_images, Json metadata, Json options) {
    std::string api_ratio = grsai::aspect_ratio_to_api(aspect_ratio);
    std::string image_size;
    if (options.is_object() && options.contains("imageSize")) {
        image_size = grsai::render(options["imageSize"]);
    }
    if (image_size.empty()) {
        image_size = env_value("GRSAI_DRAW_IMAGE_SIZE").value_or("");
    }
    if (image_size.empty()) {
        image_size = "1K";
    }
    Json body = {{"model", model_name}, {"prompt", prompt}, {"aspectRatio", api_ratio}, {"webHook", "-1"}, {"shutProgress", true}};
    if (input_images && !input_images->empty()) {
        body["urls"] = *input_images;
    }
    if (!image_size.empty()) {
        body["imageSize"] = image_size;
    }
    Json submitted = co_await _post_json(client, s, "/draw/nano-banana", body);
    Json draw_id = submitted.contains("data") && submitted["data"].is_object() ? _value(submitted["data"], "id") : Json();
    if (grsai::render(draw_id).empty()) {
        throw std::runtime_error("Grsai draw submit returned no id: " + grsai::render(submitted));
    }

    auto deadline = std::chrono::steady_clock::now() + grsai::to_duration(s.timeout_s);
    Json last = {{"id", draw_id}, {"status", "running"}, {"progress", 0}};
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw grsai::TimeoutError("Grsai draw timeout after " + grsai::format_seconds(s.timeout_s) + "s, last=" + grsai::render(last));
        }
        Json answer = co_await _post_json(client, s, "/draw/result", Json{{"id", draw_id}});
        auto data = answer.find("data");
        if (data == answer.end() || !data->is_object()) {
            throw std::runtime_error("Grsai draw result invalid: " + grsai::render(answer));
        }
        last = *data;
        std::string status = grsai::status_of(last);
        if (status == "succeeded") {
            Json results = _value(last, "results");
            if (!results.is_array() || results.empty() || !results[0].is_object()) {
                throw std::runtime_error("Grsai draw succeeded but missing results: " + grsai::render(last));
            }
            Json image_url = _value(results[0], "url");
            if (!image_url.is_string() || image_url.get<std::string>().empty()) {
                throw std::runtime_error("Grsai draw succeeded but missing url: " + grsai::render(last));
            }
            Json content = _value(results[0], "content");
            metadata["provider"] = "grsai";
            metadata["model"] = model_name;
            metadata["aspectRatio"] = api_ratio;
            metadata["imageSize"] = image_size;
            metadata["draw_id"] = draw_id;
            metadata["result_content"] = content.is_null() ? Json("") : content;
            co_return co_await _store(ctx, image_url.get<std::string>(), std::move(metadata));
        }
        if (status == "failed") {
            throw std::runtime_error("Grsai draw failed: reason=" + grsai::render(_value(last, "failure_reason")) +
                                     " error=" + grsai::render(_value(last, "error")));
        }
        co_await loop::sleep_for(grsai::to_duration(s.poll_s));
    }
}

}  // namespace

boost::asio::awaitable<ImageResult> GrsaiImageProvider::generate(MediaContext& ctx, std::string prompt, std::string model,
                                                                 std::string aspect_ratio,
                                                                 std::optional<std::vector<std::string>> input_images, Json metadata,
                                                                 Json options) {
    std::exception_ptr failure;
    try {
        Settings s = _settings(ctx.config);
        if (s.key.empty()) {
            throw std::runtime_error("Missing grsai api_key (config grsai.api_key or env GRSAI_DRAW_API_KEY)");
        }
        // One overall time-out bounds every phase of every request, so a stalled one fails
        // after that long instead of holding the tool forever.
        auto transport = HttpClient::primary_settings({.timeout = grsai::to_duration(s.timeout_s)});
        transport.max_body_bytes = grsai::MAX_ANSWER_BYTES;  // the draw call's whole answers
        http_client::Client client(transport);
        std::string name = grsai::parse_model_name(model);
        if (!metadata.is_object()) {
            metadata = Json::object();
        }
        if (name == "gpt-image-1.5" || name == "sora-image") {
            co_return co_await _generate_completions(ctx, client, s, std::move(prompt), name, std::move(aspect_ratio),
                                                     std::move(input_images), std::move(metadata), std::move(options));
        }
        co_return co_await _generate_draw(ctx, client, s, std::move(prompt), name, std::move(aspect_ratio), std::move(input_images),
                                          std::move(metadata), std::move(options));
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled run is not a provider failure worth a line.
    if (!loop::is_cancellation(failure)) {
        log::error("Error generating image with Grsai: " + loop::failure_text(failure, "unknown error"));
    }
    std::rethrow_exception(failure);
}

}  // namespace vellorin::tools
