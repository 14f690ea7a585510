#pragma once
// The UI's road to its ComfyUI server and ComfyUI-Manager without cross-origin access: a JSON and
// a multipart pass-through, the node information shortcut, and re-enabling a custom-node pack that
// the Manager disabled in the local installation.

#include "platform/http_client/types.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellorin::http {
struct MultipartForm;
struct Response;
}  // namespace vellorin::http

namespace vellorin::services {

using Json = nlohmann::ordered_json;

// The target's answer passes through whole; past this the transfer fails instead of filling memory.
inline constexpr std::size_t MAX_PROXY_ANSWER_BYTES = 256 * 1024 * 1024;

// The pack name of an `id` or a repository address: trimmed, query and fragment cut, the last path
// component. May still be unusable as a folder name (".."); enabling refuses those.
std::string normalize_custom_node_id(const Json& value);

// {local_start_url}'s custom-nodes directory, or nullopt when there is none.
std::optional<std::filesystem::path> resolve_local_comfyui_custom_nodes_dir(std::string_view local_start_url);

class ComfyuiProxyService {
public:
    explicit ComfyuiProxyService(boost::asio::thread_pool& pool) : pool_(pool) {}

    // Each answers with the target's status and {"status", "data"}; failures are http::HttpError.
    boost::asio::awaitable<http::Response> comfyui_proxy(std::string body);
    boost::asio::awaitable<http::Response> comfyui_proxy_upload(const http::MultipartForm& form);
    boost::asio::awaitable<http::Response> get_object_info(std::string body);
    // Works on the file system of the local installation named by `local_start_url`.
    boost::asio::awaitable<Json> enable_local_comfyui_unknown_node(std::string body, std::string local_start_url);

private:
    boost::asio::awaitable<http::Response> forward(http_client::Request out);
    boost::asio::awaitable<http::Response> answer_of(int status, std::string content_type, std::string body);

    boost::asio::thread_pool& pool_;
};

}  // namespace vellorin::services
