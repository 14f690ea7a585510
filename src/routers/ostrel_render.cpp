#include "routers/ostrel_render.h"

#include "common.h"

#include "platform/http/errors.h"
#include "platform/http/router.h"
#include "platform/http_client/types.h"
#include "platform/image/image.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/text/text.h"
#include "services/assets_paths.h"
#include "services/comfyui_execution.h"
#include "services/confined_path.h"
#include "services/db_service.h"
#include "services/file_io.h"
#include "services/stream_service.h"
#include "services/websocket_service.h"
#include "tools/comfy_dynamic.h"
#include "tools/comfy_workflow_inputs.h"
#include "tools/utils/media_context.h"

#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vellorin::routers {

namespace {

namespace asio = boost::asio;
using http::Field;
using http::FieldType;
using http::Request;
using http::Response;
using Json = nlohmann::ordered_json;

struct Ctx {
    tools::MediaContext& media;
    services::StreamService& streams;
};

struct RenderJob {
    std::string session_id;
    std::string job_id;
    std::string workflow_name;
    Json inputs;
    Json base_image_url;  // text or null
};

struct ResultFile {
    std::string filename;
    std::string url;
    std::string mime_type;
    int width = 0;
    int height = 0;
};

// The kind of a failure as render clients see it in `error_type`.
std::string _error_type(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const services::ComfyUINotRunningError&) {
        return "ComfyUINotRunningError";
    } catch (const tools::WorkflowNotFoundError&) {
        return "WorkflowNotFoundError";
    } catch (const std::invalid_argument&) {
        return "ValueError";
    } catch (const http_client::TransferError&) {
        return "TransferError";
    } catch (const image::ImageError&) {
        return "ImageError";
    } catch (const std::system_error&) {
        return "OSError";
    } catch (...) {
        return "RuntimeError";
    }
}

// A PNG text chunk's keyword is 1 to 79 bytes without NUL, and its text is cut at a NUL.
bool _writable_chunk(const std::pair<std::string, std::string>& chunk) {
    const auto& [key, value] = chunk;
    return !key.empty() && key.size() <= 79 && key.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

bool _takes_metadata(const std::string& filename) {
    const std::string lowered = text::ascii_lower(filename);
    return lowered.ends_with(".png") || lowered.ends_with(".jpg");
}

std::filesystem::path _locate(services::SettingsService& settings, const std::string& filename) {
    if (auto found = services::find_asset_file(settings, filename)) {
        return *found;
    }
    return services::get_assets_dir(settings) / filename;
}

asio::awaitable<void> _add_metadata(Ctx c, std::vector<ResultFile> records, std::string base_image_url) {
    for (const auto& r : records) {
        if (!_takes_metadata(r.filename)) {
            continue;
        }
        try {
            co_await loop::run_blocking(c.media.pool, [&settings = c.media.settings, r, base_image_url] {
                const auto path = _locate(settings, r.filename);
                std::error_code ec;
                if (std::filesystem::exists(path, ec)) {
                    write_render_metadata(path, base_image_url, r.url);
                }
            });
        } catch (...) {
            if (loop::is_cancellation(std::current_exception())) {
                throw;
            }
            // The result stays usable without its provenance.
            log::error("Failed to write render metadata to " + r.filename + ": " + loop::failure_text(std::current_exception()));
        }
    }
}

asio::awaitable<Json> _render(Ctx c, RenderJob job) {
    const Json workflows = co_await c.media.db.list_comfy_workflows();
    const Json* workflow = nullptr;
    for (const auto& wf : workflows) {
        if (wf.is_object() && wf.value("name", Json()) == job.workflow_name) {
            workflow = &wf;
            break;
        }
    }
    if (workflow == nullptr) {
        throw tools::WorkflowNotFoundError(job.workflow_name);
    }
    const Json run_ctx = {{"session_id", job.session_id}, {"tool_call_id", job.job_id}};
    const auto outputs = co_await tools::run_registered_comfy_workflow(c.media, *workflow, job.inputs, run_ctx);
    if (outputs.empty()) {
        throw tools::comfy_inputs::WorkflowValueError("No outputs returned from workflow");
    }
    std::vector<ResultFile> records;
    for (const auto& o : outputs) {
        if (!o.file_name.empty()) {
            records.push_back(ResultFile{o.file_name, "/api/file/" + o.file_name, o.mime_type, o.width, o.height});
        }
    }
    if (records.empty()) {
        throw tools::comfy_inputs::WorkflowValueError("No valid output files generated");
    }
    if (job.base_image_url.is_string() && !job.base_image_url.get_ref<const std::string&>().empty()) {
        co_await _add_metadata(c, records, job.base_image_url.get<std::string>());
    }
    Json urls = Json::array();
    for (const auto& r : records) {
        urls.push_back(r.url);
    }
    const ResultFile& first = records.front();
    Json event = Json::object();
    event["type"] = "ostrel_render_result";
    event["tool_call_id"] = job.job_id;
    event["workflow_name"] = job.workflow_name;
    event["base_image_url"] = job.base_image_url;
    event["result_image_url"] = first.url;
    event["result_image_urls"] = std::move(urls);
    event["mime_type"] = first.mime_type;
    event["width"] = first.width;
    event["height"] = first.height;
    event["filename"] = first.filename;
    co_return event;
}

// The job ends the session's entry itself and always sends "done", whoever asked has gone.
asio::awaitable<void> _render_job(Ctx c, RenderJob job) {
    const std::string session_id = job.session_id;
    const std::string job_id = job.job_id;
    std::exception_ptr failure;
    Json result;
    try {
        result = co_await _render(c, std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    if (loop::is_cancellation(failure)) {
        log::info("🛑 Render job " + job_id + " of session " + session_id + " cancelled");
        failure = nullptr;
    }
    co_await loop::clear_cancellation();
    if (!result.is_null()) {
        co_await c.media.websocket.send_to_websocket(session_id, std::move(result));
    } else if (failure) {
        const std::string text = loop::failure_text(failure, "unknown error");
        log::error("❌ Render job " + job_id + " failed: " + text);
        Json event = {{"type", "error"}, {"error", text}, {"error_type", _error_type(failure)}};
        if (tools::is_comfyui_not_running(failure)) {
            event["error_code"] = "comfyui_not_running";
        }
        co_await c.media.websocket.send_to_websocket(session_id, std::move(event));
    }
    c.streams.remove_stream_task(session_id);
    co_await c.media.websocket.send_to_websocket(session_id, Json{{"type", "done"}});
}

asio::awaitable<Response> _start_ostrel_render(Ctx c, Request& req) {
    const Json& body = req.json;
    RenderJob job;
    job.session_id = body["session_id"].get<std::string>();
    job.workflow_name = body["workflow_name"].get<std::string>();
    if (job.session_id.empty()) {
        throw http::BadRequest("session_id is required");
    }
    if (job.workflow_name.empty()) {
        throw http::BadRequest("workflow_name is required");
    }
    job.inputs = body.contains("inputs") ? body["inputs"] : Json::object();
    job.base_image_url = body.contains("base_image_url") ? body["base_image_url"] : Json();
    job.job_id = generate_uuid4();
    Json answer = {{"session_id", job.session_id}, {"tool_call_id", job.job_id}};
    const std::string session_id = job.session_id;
    auto ex = co_await asio::this_coro::executor;
    c.streams.add_stream_task(session_id, loop::spawn_task(ex, _render_job(c, std::move(job)), "render " + session_id));
    co_return Response::json(std::move(answer));
}

}  // namespace

void write_render_metadata(const std::filesystem::path& path, const std::string& base_image_url, const std::string& result_image_url) {
    auto bytes = services::file_io::read_regular_file(path);
    if (!bytes) {
        throw std::runtime_error("no file " + path.string());
    }
    std::vector<std::pair<std::string, std::string>> chunks;
    if (bytes->starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) {
        for (auto& chunk : image::png_text_chunks(*bytes)) {
            if (_writable_chunk(chunk)) {
                chunks.push_back(std::move(chunk));
            }
        }
    }
    chunks.emplace_back("base_image_url", base_image_url);
    chunks.emplace_back("result_image_url", result_image_url);
    std::erase_if(chunks, [](const auto& c) { return !_writable_chunk(c); });
    const std::string png = image::Image::decode(*bytes).encode_png(chunks);

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "stat " + path.string());
    }
    const std::filesystem::path dir = services::resolve_path(path.parent_path().string());
    const int dir_fd = services::open_resolved_dir(dir);
    try {
        services::file_io::write_file_atomically_at(dir_fd, dir, path.filename().string(), png, st.st_mode & 07777);
    } catch (...) {
        ::close(dir_fd);
        throw;
    }
    ::close(dir_fd);
}

void register_ostrel_render_routes(http::Router& router, tools::MediaContext& media, services::StreamService& streams) {
    const Ctx c{media, streams};
    router.post(
        "/api/ostrel_render/start", [c](Request& r) { return _start_ostrel_render(c, r); },
        http::RouteOptions{.body = http::BodySchema{{
                               Field{"session_id", FieldType::string},
                               Field{"workflow_name", FieldType::string},
                               Field{"inputs", FieldType::object, false},
                               Field{"base_image_url", FieldType::string, false, true},
                           }}});
}

}  // namespace vellorin::routers
