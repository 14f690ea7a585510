#include "services/comfyui_execution.h"

#include "common.h"

#include "platform/json/json_bounded.h"
#include "platform/log/log.h"
#include "platform/log/progress_display.h"
#include "platform/loop/loop.h"
#include "platform/text/text.h"
#include "platform/ws_client/ws_client.h"
#include "services/websocket_service.h"
#include "utils/http_client.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <random>
#include <unistd.h>

namespace vellorin::services {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::chrono::seconds SERVER_CHECK_TIMEOUT = 10s;
// Whole answers of the server are held for parsing; a history entry repeats the workflow, so the
// bound is generous, but a broken server cannot make us hold more.
constexpr std::size_t MAX_COMFY_ANSWER_BYTES = std::size_t{64} << 20;
constexpr std::size_t NON_JSON_QUOTE_CHARS = 400;
constexpr std::size_t JSON_QUOTE_CHARS = 800;

// A node id or a context value as text: the string itself, or the JSON of anything else.
std::string _text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string _ctx_text(const Json& ctx, const char* key) {
    if (!ctx.is_object()) {
        return {};
    }
    auto it = ctx.find(key);
    return it != ctx.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string _dump(const Json& j, int indent = -1, bool ascii = false) { return j.dump(indent, ' ', ascii, Json::error_handler_t::replace); }

std::string _red(std::string line) {
    if (::isatty(STDERR_FILENO) == 1) {
        return "\x1b[31m" + line + "\x1b[0m";
    }
    return line;
}

std::string _seconds(std::chrono::steady_clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fs", std::chrono::duration<double>(d).count());
    return buf;
}

// Python's form encoding (quote_plus): unreserved bytes as they are, space as "+", the rest %XX.
void _append_form_encoded(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
}

http_client::Client _client() {
    auto settings = HttpClient::primary_settings();
    settings.max_body_bytes = MAX_COMFY_ANSWER_BYTES;
    return http_client::Client(std::move(settings));
}

Json _parse_or_discarded(const std::string& body) { return json_bounded::parse_or_discarded(body); }

enum class Answer { go_on, maybe_finished };

// Follows one run over its socket: the state lives in the execution, the console in `display`.
class Watcher {
public:
    Watcher(WebsocketService& websocket, WorkflowExecution& exec, log::ProgressDisplay& display, http_client::Client& client)
        : websocket_(websocket), exec_(exec), display_(display), client_(client), session_id_(_ctx_text(exec.ctx, "session_id")) {}

    asio::awaitable<void> watch(ws_client::Connection& conn) {
        while (true) {
            std::optional<ws_client::Message> msg;
            try {
                msg = co_await conn.read();
            } catch (const ws_client::ReadError& e) {
                throw std::runtime_error(std::string("ComfyUI WebSocket closed abnormally: ") + e.what());
            }
            if (!msg) {
                co_return;  // closed normally by the server: the outputs so far are the result
            }
            if (!msg->text) {
                continue;  // previews and other binary frames
            }
            Json parsed = _parse_or_discarded(msg->data);
            if (!parsed.is_object()) {
                continue;
            }
            auto data = parsed.find("data");
            if (data == parsed.end() || !data->is_object()) {
                continue;
            }
            auto pid = data->find("prompt_id");
            if (pid == data->end() || !pid->is_string() || pid->get<std::string>() != exec_.prompt_id) {
                continue;  // another prompt's message, or an untagged one
            }
            last_message_ = msg->data;
            const Json type = parsed.value("type", Json());
            const Answer answer = co_await on_message(type.is_string() ? type.get<std::string>() : std::string(), *data);
            if (answer == Answer::maybe_finished && co_await finished()) {
                co_return;
            }
        }
    }

private:
    asio::awaitable<void> progress(std::string update) {
        Json event = Json::object();
        event["type"] = "tool_call_progress";
        event["tool_call_id"] = exec_.ctx.is_object() && exec_.ctx.contains("tool_call_id") ? exec_.ctx["tool_call_id"] : Json();
        event["session_id"] = session_id_;
        event["update"] = std::move(update);
        co_await websocket_.send_to_websocket(session_id_, std::move(event));
    }

    void update_overall() { display_.set_done(exec_.total_nodes - std::min(exec_.total_nodes, exec_.remaining_nodes.size())); }

    asio::awaitable<Answer> on_message(const std::string& type, const Json& data) {
        if (type == "executing") {
            display_.end_step();
            const Json node = data.value("node", Json());
            if (node.is_null()) {
                co_return Answer::maybe_finished;
            }
            if (exec_.current_node) {
                exec_.remaining_nodes.erase(*exec_.current_node);
                update_overall();
            }
            const Json display_node = data.value("display_node", Json());
            exec_.current_node = _text_of(display_node.is_null() ? node : display_node);
            if (!session_id_.empty()) {
                co_await progress("Executing " + get_node_title(exec_.workflow, *exec_.current_node));
            }
        } else if (type == "execution_cached") {
            for (const auto& n : data.value("nodes", Json::array())) {
                exec_.remaining_nodes.erase(_text_of(n));
            }
            update_overall();
        } else if (type == "progress") {
            const std::string node = _text_of(data.value("node", Json()));
            const std::string title = get_node_title(exec_.workflow, node);
            const Json value_j = data.value("value", Json());
            const Json max_j = data.value("max", Json());
            const double value = value_j.is_number() ? value_j.get<double>() : 0;
            const double max = max_j.is_number() ? max_j.get<double>() : 0;
            if (!session_id_.empty()) {
                // Rounded to nearest with halves to even, the default floating-point mode.
                const double p = max > 0 ? std::nearbyint(value / max * 100) : 0;
                co_await progress("Executing " + title + " " + std::to_string(static_cast<long long>(p)) + "%");
            }
            if (exec_.progress_node != node) {
                display_.start_step(title, max);
                exec_.progress_node = node;
            }
            display_.set_step(value);
        } else if (type == "executed") {
            exec_.remaining_nodes.erase(_text_of(data.value("node", Json())));
            update_overall();
            auto output = data.find("output");
            if (output != data.end() && !output->is_null()) {
                for (const char* key : {"images", "gifs"}) {
                    if (!output->is_object() || !output->contains(key) || !(*output)[key].is_array()) {
                        continue;
                    }
                    for (const auto& record : (*output)[key]) {
                        if (record.is_object()) {
                            exec_.outputs.push_back(format_image_path(exec_.base_url, record));
                        }
                    }
                }
            }
            co_await progress("");
        } else if (type == "execution_error") {
            const std::string text = _dump(data, 2, true);
            log::error("Error running workflow");
            log::error(text);
            Json event = Json::object();
            event["type"] = "error";
            event["error"] = text;
            co_await websocket_.send_to_websocket(session_id_, std::move(event));
            throw std::runtime_error(text);
        } else if (type == "status") {
            Json n = 0;
            if (auto s = data.find("status"); s != data.end() && s->is_object()) {
                if (auto info = s->find("exec_info"); info != s->end() && info->is_object() && info->contains("queue_remaining")) {
                    n = (*info)["queue_remaining"];
                }
            }
            co_await progress("In queue, there's " + _text_of(n) + " works ahead...");
            co_return Answer::maybe_finished;
        }
        co_return Answer::go_on;
    }

    // The server's history names the prompt once it has finished.
    asio::awaitable<bool> finished() {
        std::string failure;
        std::optional<http_client::Response> resp;
        try {
            resp = co_await client_.send({.method = "GET", .url = exec_.base_url + "/history/" + *exec_.prompt_id});
        } catch (const http_client::TransferError& e) {
            failure = e.what();
        }
        if (resp && resp->status != 200) {
            failure = "status " + std::to_string(resp->status);
        }
        Json body;
        if (failure.empty()) {
            body = _parse_or_discarded(resp->body);
            if (body.is_discarded()) {
                failure = "the answer is not JSON";
            }
        }
        if (!failure.empty()) {
            log::error("Error getting history");
            log::error(failure);
            throw std::runtime_error("Error getting history of prompt " + *exec_.prompt_id + " (" + failure +
                                     "); last message: " + last_message_);
        }
        co_return body.is_object() && body.contains(*exec_.prompt_id);
    }

    WebsocketService& websocket_;
    WorkflowExecution& exec_;
    log::ProgressDisplay& display_;
    http_client::Client& client_;
    const std::string session_id_;
    std::string last_message_;
};

asio::awaitable<ws_client::Connection> _connect(const WorkflowExecution& exec) {
    const std::string& base = exec.base_url;
    const std::string scheme = text::istarts_with(base, "https") ? "wss://" : "ws://";
    const auto slashes = base.find("//");
    const std::string rest = slashes == std::string::npos ? base : base.substr(slashes + 2);
    const std::string host = rest.substr(0, rest.find('/'));
    ws_client::ConnectOptions options;
    options.ca_file = HttpClient::ca_bundle_path().string();
    try {
        co_return co_await ws_client::Connection::connect(scheme + host + "/ws?clientId=" + exec.client_id, options);
    } catch (const ws_client::ConnectError&) {
        throw ComfyUINotRunningError(base);
    }
}

asio::awaitable<void> _queue(WorkflowExecution& exec, http_client::Client& client) {
    Json payload = Json::object();
    payload["prompt"] = exec.workflow;
    payload["client_id"] = exec.client_id;
    auto resp = co_await client.send(
        {.method = "POST", .url = exec.base_url + "/prompt", .headers = {{"Content-Type", "application/json"}}, .body = _dump(payload)});
    const std::string status = std::to_string(resp.status);
    Json body = _parse_or_discarded(resp.body);
    if (body.is_discarded()) {
        throw std::runtime_error("ComfyUI /prompt returned non-JSON response (" + status +
                                 "): " + std::string(text::utf8_prefix(resp.body, NON_JSON_QUOTE_CHARS)));
    }
    if (!body.is_object() || !body.contains("prompt_id")) {
        throw std::runtime_error("ComfyUI /prompt response missing 'prompt_id' (" + status +
                                 "): " + std::string(text::utf8_prefix(_dump(body), JSON_QUOTE_CHARS)));
    }
    exec.prompt_id = _text_of(body["prompt_id"]);
}

}  // namespace

ComfyUINotRunningError::ComfyUINotRunningError(const std::string& base_url)
    : std::runtime_error("ComfyUI 未启动或无法连接（" + base_url + "）") {}

WorkflowExecution::WorkflowExecution(nlohmann::ordered_json w, std::string url, nlohmann::ordered_json context)
    : workflow(std::move(w)), base_url(std::move(url)), client_id(generate_uuid4()), ctx(std::move(context)) {
    if (workflow.is_object()) {
        for (const auto& [id, node] : workflow.items()) {
            remaining_nodes.insert(id);
        }
    }
    total_nodes = remaining_nodes.size();
}

std::string get_node_title(const nlohmann::ordered_json& workflow, const std::string& node_id) {
    // A node the workflow does not hold (the server may report nodes it expanded itself) is shown
    // by its id rather than failing the run.
    auto node = workflow.is_object() ? workflow.find(node_id) : workflow.end();
    if (!workflow.is_object() || node == workflow.end() || !node->is_object()) {
        return node_id;
    }
    if (auto meta = node->find("_meta"); meta != node->end() && meta->is_object() && meta->contains("title")) {
        return _text_of((*meta)["title"]);
    }
    if (auto cls = node->find("class_type"); cls != node->end() && !cls->is_null()) {
        return _text_of(*cls);
    }
    return node_id;
}

std::string format_image_path(const std::string& base_url, const nlohmann::ordered_json& record) {
    std::string url = base_url + "/view?";
    bool first = true;
    for (const auto& [key, value] : record.items()) {
        if (!first) {
            url += '&';
        }
        first = false;
        _append_form_encoded(url, key);
        url += '=';
        _append_form_encoded(url, _text_of(value));
    }
    return url;
}

boost::asio::awaitable<bool> check_comfy_server_running(std::string base_url) {
    auto settings = HttpClient::primary_settings({.timeout = SERVER_CHECK_TIMEOUT});
    settings.timeouts.total = SERVER_CHECK_TIMEOUT;
    settings.max_body_bytes = MAX_COMFY_ANSWER_BYTES;
    http_client::Client client(std::move(settings));
    try {
        auto resp = co_await client.send({.method = "GET", .url = base_url + "/api/prompt"});
        co_return resp.status == 200;
    } catch (const http_client::TransferError&) {
        co_return false;
    }
}

boost::asio::awaitable<WorkflowExecution> execute(WebsocketService& websocket, nlohmann::ordered_json workflow, std::string base_url,
                                                  nlohmann::ordered_json ctx) {
    if (!co_await check_comfy_server_running(base_url)) {
        log::error(_red("ComfyUI not running on specified address (" + base_url + ")"));
        throw ComfyUINotRunningError(base_url);
    }
    log::info("Executing comfyui workflow");
    const auto started = std::chrono::steady_clock::now();
    WorkflowExecution exec(std::move(workflow), std::move(base_url), std::move(ctx));
    log::ProgressDisplay display;
    display.start("Workflow", exec.total_nodes);
    auto client = _client();
    std::optional<ws_client::Connection> conn;
    std::exception_ptr failure;
    try {
        conn.emplace(co_await _connect(exec));
        co_await _queue(exec, client);
        Watcher watcher(websocket, exec, display, client);
        co_await watcher.watch(*conn);
    } catch (...) {
        failure = std::current_exception();
    }
    display.stop();
    if (failure) {
        // After a cancellation the socket closes with the connection, without a farewell: any await
        // here would be cancelled too.
        if (conn && !loop::is_cancellation(failure)) {
            co_await conn->close();
        }
        std::rethrow_exception(failure);
    }
    co_await conn->close();
    if (!exec.outputs.empty()) {
        log::info("Outputs:");
        for (const auto& url : exec.outputs) {
            log::info(url);
        }
    }
    log::info("Workflow execution completed (" + _seconds(std::chrono::steady_clock::now() - started) + ")");
    co_return exec;
}

boost::asio::awaitable<std::string> upload_image(std::string image_bytes, std::string base_url, std::string filename,
                                                 std::string subfolder) {
    auto form = http_client::encode_form({
        {.name = "image", .value = std::move(image_bytes), .filename = filename, .content_type = "application/octet-stream"},
        {.name = "type", .value = "input"},
        {.name = "subfolder", .value = subfolder},
        {.name = "overwrite", .value = "false"},
    });
    auto client = _client();
    std::optional<http_client::Response> resp;
    try {
        resp = co_await client.send({.method = "POST",
                                     .url = base_url + "/upload/image",
                                     .headers = {{"Content-Type", form.content_type}},
                                     .body = std::move(form.body)});
    } catch (const http_client::TransferError& e) {
        if (e.kind() == http_client::ErrorKind::other) {
            throw;
        }
        throw ComfyUINotRunningError(base_url);
    }
    const std::string status = std::to_string(resp->status);
    Json body = _parse_or_discarded(resp->body);
    if (body.is_discarded()) {
        throw std::runtime_error("ComfyUI upload_image returned non-JSON response (" + status +
                                 "): " + std::string(text::utf8_prefix(resp->body, NON_JSON_QUOTE_CHARS)));
    }
    if (!body.is_object() || !body.contains("name")) {
        throw std::runtime_error("ComfyUI upload_image response missing 'name' (" + status +
                                 "): " + std::string(text::utf8_prefix(_dump(body), JSON_QUOTE_CHARS)));
    }
    co_return subfolder + "/" + _text_of(body["name"]);
}

}  // namespace vellorin::services
