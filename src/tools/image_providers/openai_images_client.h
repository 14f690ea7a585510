#pragma once
// The images operations of an OpenAI-compatible service (generation and edit) as plain JSON over
// our HTTP client. Answers are size- and nesting-bounded; an error status fails with the status
// and the service's own error text, never with our key.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>

namespace vellorin::tools {

inline constexpr const char* OPENAI_DEFAULT_BASE_URL = "https://api.openai.com/v1";

// The reference image an edit sends, decoded from a data URL.
struct ImageUpload {
    std::string bytes;
    std::string mime_type;
    std::string file_name;  // "image.{subtype}"
};
// "data:{type};base64,{data}" decoded; throws on anything else.
ImageUpload decode_data_url_image(const std::string& data_url);

class OpenAIImagesClient {
public:
    // An empty `base_url` is the public endpoint; a trailing "/" is dropped.
    OpenAIImagesClient(std::string base_url, std::string api_key);

    // POST {base}/images/generations with `body` as given (model, prompt, size, any extra field).
    boost::asio::awaitable<nlohmann::ordered_json> generate(nlohmann::ordered_json body);
    // POST {base}/images/edits as multipart/form-data: model, prompt, n and the image file.
    boost::asio::awaitable<nlohmann::ordered_json> edit(std::string model, std::string prompt, int n, ImageUpload image);

    const std::string& base_url() const { return base_url_; }

private:
    boost::asio::awaitable<nlohmann::ordered_json> post(std::string path, std::string content_type, std::string body);

    std::string base_url_;
    std::string api_key_;
};

}  // namespace vellorin::tools
