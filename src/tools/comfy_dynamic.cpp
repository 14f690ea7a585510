#include "tools/comfy_dynamic.h"

#include "common.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "services/comfyui_execution.h"
#include "services/config_service.h"
#include "services/db_service.h"
#include "services/websocket_service.h"
#include "tools/comfy_image_refs.h"
#include "tools/comfy_workflow_inputs.h"
#include "tools/grsai_tools.h"
#include "tools/utils/image_canvas_utils.h"
#include "tools/video_generation/video_canvas_utils.h"

namespace vellorin::tools {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

std::string _text_or_empty(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string _record_id_text(const Json& record) {
    auto it = record.find("id");
    if (it == record.end()) {
        return "None";
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string _comfyui_base_url(const services::ConfigService& config) {
    const auto& cfg = config.get_config();
    auto section = cfg.find("comfyui");
    if (section == cfg.end() || !section->is_object()) {
        return "";
    }
    auto url = section->find("url");
    if (url == section->end() || url->is_null()) {
        return "";
    }
    std::string text = url->is_string() ? url->get<std::string>() : url->dump();
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

struct PlacedOutput {
    bool is_image = true;
    Json element;
    Json file;
    std::string url;  // absolute loopback link
    std::string file_name;
};

// One read and one save of the canvas for all outputs, each placed beside the ones before it.
asio::awaitable<std::vector<PlacedOutput>> _place_outputs(MediaContext& ctx, std::string canvas_id, std::vector<ComfyOutput> outputs) {
    auto scope = co_await ctx.canvas_locks.lock_canvas(canvas_id);
    Json data = co_await read_canvas_data(ctx, canvas_id);
    ensure_element_lists(data);
    std::vector<PlacedOutput> placed;
    for (const auto& out : outputs) {
        PlacedOutput p;
        p.is_image = out.mime_type.starts_with("image");
        const std::string file_id = generate_file_id();
        p.file = new_file_record(out.mime_type, file_id, out.file_name);
        Json size = {{"width", out.width}, {"height", out.height}};
        p.element = p.is_image ? co_await generate_new_image_element(ctx, canvas_id, file_id, std::move(size), data)
                               : co_await generate_new_video_element(ctx, canvas_id, file_id, std::move(size), data);
        data["elements"].push_back(p.element);
        data["files"][file_id] = p.file;
        p.url = absolute_file_url(out.file_name);
        p.file_name = out.file_name;
        placed.push_back(std::move(p));
    }
    co_await store_canvas_data(ctx, canvas_id, std::move(data));
    co_return placed;
}

asio::awaitable<std::string> _run_workflow_tool(MediaContext& ctx, Json workflow, Json input_schema, Json args, Json run_config,
                                                std::string tool_call_id) {
    const std::string canvas_id = grsai_tool::run_value(run_config, "canvas_id");
    const std::string session_id = grsai_tool::run_value(run_config, "session_id");
    log::info("🛠️ ComfyUI workflow tool call " + tool_call_id + " canvas_id " + canvas_id + " session_id " + session_id);
    Json run_ctx = run_config.is_object() && run_config.contains("configurable") && run_config["configurable"].is_object()
                       ? run_config["configurable"]
                       : Json::object();
    run_ctx["canvas_id"] = canvas_id;
    run_ctx["session_id"] = session_id;
    run_ctx["tool_call_id"] = tool_call_id;

    std::exception_ptr failure;
    try {
        auto outputs = co_await run_registered_comfy_workflow(ctx, std::move(workflow),
                                                              comfy_inputs::supplied_arguments(args, input_schema), std::move(run_ctx));
        auto placed = co_await _place_outputs(ctx, canvas_id, std::move(outputs));
        std::string links;
        for (auto& p : placed) {
            Json event = Json::object();
            event["type"] = p.is_image ? "image_generated" : "video_generated";
            event["element"] = std::move(p.element);
            event["file"] = std::move(p.file);
            event[p.is_image ? "image_url" : "video_url"] = p.url;
            co_await ctx.websocket.broadcast_session_update(session_id, canvas_id, std::move(event));
            links += (links.empty() ? "" : ", ") + ("![id: " + p.file_name + "](" + p.url + ")");
        }
        co_return "workflow executed successfully " + links;
    } catch (...) {
        failure = std::current_exception();
        if (loop::is_cancellation(failure)) {
            throw;
        }
    }
    // The model reads the failure as the tool's result and can react to it; the UI hears of it too.
    const std::string text = loop::failure_text(failure, "unknown error");
    log::error("Error generating image: " + text);
    Json event = {{"type", "error"}, {"error", text}};
    if (is_comfyui_not_running(failure)) {
        event["error_code"] = "comfyui_not_running";
    }
    co_await ctx.websocket.send_to_websocket(session_id, std::move(event));
    co_return "image generation failed: " + text;
}

asio::awaitable<void> _load_workflow_tools(MediaContext& ctx, services::ToolService& tools) { co_await register_comfy_tools(ctx, tools); }

}  // namespace

bool is_comfyui_not_running(const std::exception_ptr& e) {
    if (!e) {
        return false;
    }
    try {
        std::rethrow_exception(e);
    } catch (const services::ComfyUINotRunningError&) {
        return true;
    } catch (...) {
        return false;
    }
}

services::ToolFunctionPtr build_tool(MediaContext& ctx, const Json& workflow) {
    if (!workflow.is_object()) {
        throw std::runtime_error("workflow record is not an object");
    }
    const std::string name = _text_or_empty(workflow, "name");
    std::string description = _text_or_empty(workflow, "description");
    if (description.empty()) {
        description = "Run ComfyUI workflow " + _record_id_text(workflow);
    }
    auto f = std::make_shared<services::ToolFunction>();
    f->name = name;
    f->description = std::move(description);
    f->input_schema = comfy_inputs::build_input_schema(name, comfy_inputs::parse_definitions(workflow.value("inputs", Json())));
    f->body = [&ctx, workflow, schema = f->input_schema](Json args, Json run_config, std::string tool_call_id) {
        return _run_workflow_tool(ctx, workflow, schema, std::move(args), std::move(run_config), std::move(tool_call_id));
    };
    return f;
}

asio::awaitable<std::map<std::string, services::ToolFunctionPtr>> register_comfy_tools(MediaContext& ctx, services::ToolService& tools) {
    std::map<std::string, services::ToolFunctionPtr> made;
    Json workflows;
    try {
        workflows = co_await ctx.db.list_comfy_workflows();
    } catch (...) {
        if (loop::is_cancellation(std::current_exception())) {
            throw;
        }
        log::error("[comfy_dynamic] Failed to list comfy workflows: " + loop::failure_text(std::current_exception(), "unknown error"));
        co_return made;
    }
    for (const auto& wf : workflows) {
        try {
            auto tool = build_tool(ctx, wf);
            const std::string id = "comfyui_" + tool->name;
            // The registry keeps the first of an id: the newest workflow of a name.
            tools.register_tool(id, services::ToolInfo{tool, "comfyui", tool->name, "image"});
            made.emplace(id, std::move(tool));
        } catch (const std::exception& e) {
            log::error("[comfy_dynamic] Failed to create tool for workflow " + _record_id_text(wf) + ": " + e.what());
        }
    }
    co_return made;
}

services::ToolService::WorkflowToolLoader make_workflow_tool_loader(MediaContext& ctx) {
    return [&ctx](services::ToolService& tools) { return _load_workflow_tools(ctx, tools); };
}

asio::awaitable<std::vector<ComfyOutput>> run_registered_comfy_workflow(MediaContext& ctx, Json workflow, Json inputs, Json run_ctx) {
    const std::string base_url = _comfyui_base_url(ctx.config);
    if (base_url.empty()) {
        throw std::runtime_error(COMFYUI_ADDRESS_MISSING_MESSAGE);
    }
    ImageUploader upload = [base_url](std::string bytes, std::string file_name) {
        return services::upload_image(std::move(bytes), base_url, std::move(file_name));
    };
    Json supplied = Json::object();
    if (inputs.is_object()) {
        for (auto& [name, value] : inputs.items()) {
            supplied[name] = co_await upload_image_reference(ctx, upload, std::move(value));
        }
    }

    auto id = workflow.find("id");
    if (id == workflow.end() || !id->is_number_integer()) {
        throw std::runtime_error("Workflow record has no id");
    }
    Json api_json = co_await ctx.db.get_comfy_workflow(id->get<std::int64_t>());
    const Json definitions = comfy_inputs::parse_definitions(workflow.value("inputs", Json()));
    comfy_inputs::fill_workflow_inputs(api_json, definitions, supplied);
    comfy_inputs::renew_seeds(api_json, comfy_inputs::supplied_seed_inputs(definitions, supplied), comfy_inputs::random_seed);

    ComfyUIWorkflowRunner runner(std::move(api_json), base_url);
    co_return co_await runner.generate(ctx, std::move(run_ctx));
}

}  // namespace vellorin::tools
