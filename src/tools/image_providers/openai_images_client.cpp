#include "tools/image_providers/openai_images_client.h"

#include "platform/text/base64.h"
#include "platform/text/text.h"
#include "tools/image_providers/provider_support.h"
#include "utils/http_client.h"

#include <chrono>
#include <random>
#include <stdexcept>

namespace vellorin::tools {

namespace {

using namespace std::chrono_literals;

// Image services hold the request open while they draw; a minute or more is common, so each phase
// may stay silent this long before the request is given up.
constexpr std::chrono::seconds IMAGES_PHASE_TIMEOUT = 600s;

std::string _boundary() {
    std::random_device rd;
    std::uniform_int_distribution<int> hex(0, 15);
    std::string b = "vellorin-";
    for (int i = 0; i < 24; ++i) {
        b += "0123456789abcdef"[hex(rd)];
    }
    return b;
}

void _form_field(std::string& out, const std::string& boundary, const std::string& name, const std::string& value) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// The service's own message when its error body has one, else the body's start.
std::string _error_detail(const std::string& body, const std::string& api_key) {
    auto parsed = parse_answer_or_discarded(body);
    if (parsed.is_object()) {
        auto it = parsed.find("error");
        if (it != parsed.end() && it->is_object() && it->contains("message")) {
            return masked(json_text((*it)["message"]), api_key);
        }
    }
    return answer_text(body, api_key);
}

}  // namespace

ImageUpload decode_data_url_image(const std::string& data_url) {
    const std::string_view s = data_url;
    const auto comma = s.find(',');
    if (!text::istarts_with(s, "data:") || comma == std::string_view::npos) {
        throw std::runtime_error("Reference image is not a data URL");
    }
    const std::string_view head = s.substr(5, comma - 5);
    const auto semi = head.find(';');
    if (semi == std::string_view::npos || !text::iequals(head.substr(semi + 1), "base64")) {
        throw std::runtime_error("Reference image is not a base64 data URL");
    }
    std::string mime(text::trim(head.substr(0, semi)));
    if (mime.empty()) {
        mime = "image/png";
    }
    auto bytes = text::decode_base64(s.substr(comma + 1));
    if (!bytes || bytes->empty()) {
        throw std::runtime_error("Reference image data URL holds no valid base64 data");
    }
    std::string ext = mime.substr(mime.find('/') + 1);
    // A subtype is a file extension only when it is a plain word; anything else keeps "png".
    if (ext.empty() || ext.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos) {
        ext = "png";
    }
    return {std::move(*bytes), mime, "image." + ext};
}

OpenAIImagesClient::OpenAIImagesClient(std::string base_url, std::string api_key)
    : base_url_(strip_trailing_slashes(base_url.empty() ? OPENAI_DEFAULT_BASE_URL : std::move(base_url))), api_key_(std::move(api_key)) {}

boost::asio::awaitable<nlohmann::ordered_json> OpenAIImagesClient::generate(nlohmann::ordered_json body) {
    co_return co_await post("/images/generations", "application/json", body.dump());
}

boost::asio::awaitable<nlohmann::ordered_json> OpenAIImagesClient::edit(std::string model, std::string prompt, int n, ImageUpload image) {
    const std::string boundary = _boundary();
    std::string body;
    _form_field(body, boundary, "model", model);
    _form_field(body, boundary, "prompt", prompt);
    _form_field(body, boundary, "n", std::to_string(n));
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"" + image.file_name +
            "\"\r\nContent-Type: " + image.mime_type + "\r\n\r\n";
    body += image.bytes;
    body += "\r\n--" + boundary + "--\r\n";
    co_return co_await post("/images/edits", "multipart/form-data; boundary=" + boundary, std::move(body));
}

boost::asio::awaitable<nlohmann::ordered_json> OpenAIImagesClient::post(std::string path, std::string content_type, std::string body) {
    auto settings = HttpClient::primary_settings({.timeout = IMAGES_PHASE_TIMEOUT});
    settings.max_body_bytes = MAX_PROVIDER_ANSWER_BYTES;
    http_client::Client client(std::move(settings));
    http_client::Request req{.method = "POST",
                             .url = base_url_ + path,
                             .headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", content_type}},
                             .body = std::move(body)};
    auto resp = co_await client.send(std::move(req));
    if (resp.status < 200 || resp.status >= 300) {
        throw std::runtime_error("Error code: " + std::to_string(resp.status) + " - " + _error_detail(resp.body, api_key_));
    }
    co_return parse_answer(resp.body, "Images API response");
}

}  // namespace vellorin::tools
