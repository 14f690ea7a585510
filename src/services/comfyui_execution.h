#pragma once
// Running one workflow on a ComfyUI server: the liveness check, submission, following the run
// over the server's WebSocket (progress to the UI as realtime events), and input image uploads.
// Loop thread only.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellorin::services {

class WebsocketService;

// The server cannot be reached. Callers test for this kind to tag their error events with
// "comfyui_not_running".
class ComfyUINotRunningError : public std::runtime_error {
public:
    explicit ComfyUINotRunningError(const std::string& base_url);  // "ComfyUI 未启动或无法连接（{base_url}）"
};

// One run of one workflow, from submission to its end.
struct WorkflowExecution {
    nlohmann::ordered_json workflow;  // API format: node id -> node
    std::string base_url;             // without trailing "/"
    std::string client_id;            // random UUID v4, made on construction
    nlohmann::ordered_json ctx;       // session_id, tool_call_id
    std::optional<std::string> prompt_id;
    std::vector<std::string> outputs;  // /view URLs of produced files, in arrival order
    std::set<std::string> remaining_nodes;
    std::size_t total_nodes = 0;
    std::optional<std::string> current_node;
    std::optional<std::string> progress_node;

    WorkflowExecution(nlohmann::ordered_json workflow, std::string base_url, nlohmann::ordered_json ctx);
    // Empty, without a client id: what co_spawn and containers need as a placeholder.
    WorkflowExecution() = default;
};

// The node's _meta.title when it has one, else its class_type.
std::string get_node_title(const nlohmann::ordered_json& workflow, const std::string& node_id);

// `{base_url}/view?` + the record's keys and values form-encoded in the record's order.
std::string format_image_path(const std::string& base_url, const nlohmann::ordered_json& record);

// GET {base_url}/api/prompt answers 200 within 10 s.
boost::asio::awaitable<bool> check_comfy_server_running(std::string base_url);

// Runs `workflow` to its end and returns the execution with its outputs. Throws
// ComfyUINotRunningError, or std::runtime_error with the texts of a rejected submission, an
// execution error or a failed history check. The realtime events go through `websocket`.
boost::asio::awaitable<WorkflowExecution> execute(WebsocketService& websocket, nlohmann::ordered_json workflow, std::string base_url,
                                                  nlohmann::ordered_json ctx);

// POST {base_url}/upload/image; returns "{subfolder}/{name}" as the server stored it.
boost::asio::awaitable<std::string> upload_image(std::string image_bytes, std::string base_url, std::string filename,
                                                 std::string subfolder = "ostrel");

}  // namespace vellorin::services
