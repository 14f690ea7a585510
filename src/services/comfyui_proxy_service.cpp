#include "services/comfyui_proxy_service.h"

#include "platform/http/errors.h"
#include "platform/http/multipart.h"
#include "platform/http/response.h"
#include "platform/http_client/client.h"
#include "platform/json/json_bounded.h"
#include "platform/json/json_scan.h"
#include "platform/json/json_text.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/text/text.h"
#include "services/assets_paths.h"
#include "services/comfyui_http.h"
#include "services/confined_path.h"
#include "utils/http_client.h"

#include <boost/system/system_error.hpp>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>

namespace vellorin::services {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto OBJECT_INFO_TIMEOUT = 10s;

std::string _trimmed_text(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        return {};
    }
    if (it->is_string()) {
        return std::string(text::trim(it->get_ref<const std::string&>()));
    }
    return std::string(text::trim(it->dump()));
}

std::string _as_text(const Json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The method as sent upper-cased, `fallback` when none was given. It goes onto the request line,
// so anything but a plain token is refused.
std::string _method_or(std::string_view given, const char* fallback) {
    std::string method = given.empty() ? std::string(fallback) : text::ascii_upper(given);
    if (method.empty() || method.size() > 32) {
        throw std::invalid_argument("invalid HTTP method");
    }
    for (unsigned char c : method) {
        if (!(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '-' && c != '_') {
            throw std::invalid_argument("invalid HTTP method");
        }
    }
    return method;
}

// A line break in a header would start another header (or the body) of the forwarded request.
void _check_header(const std::string& name, const std::string& value) {
    const auto bad = [](const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; };
    if (name.empty() || bad(name) || name.find(':') != std::string::npos || bad(value)) {
        throw std::invalid_argument("invalid header name or value");
    }
}

// Header pairs with a null name or value dropped, both sides as text. Content-Length is ours to
// set from the body actually sent.
std::vector<http_client::Header> _headers_of(const Json& headers) {
    std::vector<http_client::Header> out;
    if (!headers.is_object()) {
        return out;
    }
    for (const auto& [name, value] : headers.items()) {
        if (value.is_null()) {
            continue;
        }
        std::string v = _as_text(value);
        _check_header(name, v);
        if (text::iequals(name, "Content-Length")) {
            continue;
        }
        out.push_back({name, std::move(v)});
    }
    return out;
}

bool _has_header(const std::vector<http_client::Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (text::iequals(h.name, name)) {
            return true;
        }
    }
    return false;
}

std::string _boundary() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::random_device rd;
    std::uniform_int_distribution<int> d(0, 15);
    std::string b = "vellorin-proxy-";
    for (int i = 0; i < 24; ++i) {
        b += HEX[d(rd)];
    }
    return b;
}

// Quotes in a part's name or file name would end the parameter early.
std::string _disposition_value(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '"') {
            out += "%22";
        } else if (c == '\r' || c == '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string _read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read the uploaded file");
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

std::string _form_urlencoded(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) {
            out += '&';
        }
        out += encode_query_value(k) + "=" + encode_query_value(v);
    }
    return out;
}

// A JSON text parameter of the upload form as pairs of text; nullopt when it is not JSON.
std::optional<std::vector<std::pair<std::string, std::string>>> _text_map(const http::MultipartForm& form, const char* name) {
    const auto* part = form.field(name);
    std::string raw = part ? std::string(text::trim(part->data)) : std::string();
    if (raw.empty()) {
        raw = "{}";
    }
    const Json doc = json_bounded::parse_or_discarded(raw);
    if (doc.is_discarded()) {
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> out;
    if (doc.is_object()) {
        for (const auto& [k, v] : doc.items()) {
            if (!v.is_null()) {
                out.emplace_back(k, _as_text(v));
            }
        }
    }
    return out;
}

std::string _field_text(const http::MultipartForm& form, const char* name) {
    const auto* part = form.field(name);
    return part ? std::string(text::trim(part->data)) : std::string();
}

std::string _failure(std::string_view prefix, const std::exception& e) {
    return std::string(prefix) + failure_kind_name(e) + ": " + json_bounded::redact_parse_error(e.what());
}

// The text after the last separator.
std::string_view _last_component(std::string_view s) {
    const auto at = s.find_last_of("/\\");
    return at == std::string_view::npos ? s : s.substr(at + 1);
}

std::string_view _strip_trailing_separators(std::string_view s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) {
        s.remove_suffix(1);
    }
    return s;
}

// One plain path component: the pack name becomes a folder name on both ends of the move.
bool _is_plain_component(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool _is_real_directory(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

bool _exists_at_all(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::string normalize_custom_node_id(const Json& value) {
    std::string raw = value.is_null() ? std::string() : _as_text(value);
    std::string_view s = _strip_trailing_separators(text::trim(raw));
    if (const auto q = s.find('?'); q != std::string_view::npos) {
        s = s.substr(0, q);
    }
    if (const auto h = s.find('#'); h != std::string_view::npos) {
        s = s.substr(0, h);
    }
    s = _strip_trailing_separators(s);
    return std::string(_last_component(s));
}

std::optional<fs::path> resolve_local_comfyui_custom_nodes_dir(std::string_view local_start_url) {
    const std::string_view trimmed = text::trim(local_start_url);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    refuse_nul(trimmed);
    const fs::path path = expand_user_path(trimmed);
    std::error_code ec;
    const fs::path base = fs::is_directory(path, ec) ? path : path.parent_path();
    if (base.empty()) {
        return std::nullopt;
    }
    std::vector<fs::path> candidates;
    for (const fs::path& c : {base / "ComfyUI" / "custom_nodes", base / "custom_nodes"}) {
        const bool duplicate = std::any_of(candidates.begin(), candidates.end(), [&](const fs::path& seen) {
            return text::ascii_lower(seen.string()) == text::ascii_lower(c.string());
        });
        if (!duplicate) {
            candidates.push_back(c);
        }
    }
    for (const auto& c : candidates) {
        if (fs::is_directory(c, ec)) {
            return c;
        }
    }
    return candidates.front();
}

boost::asio::awaitable<http::Response> ComfyuiProxyService::answer_of(int status, std::string content_type, std::string body) {
    if (status < 200 || status == 204 || status == 304) {
        // These answers end at their head (RFC 9110 §6.4.1): a body after it would be read as the
        // start of the next response on the UI's connection.
        http::Response res;
        res.status = status;
        co_return res;
    }
    const bool is_json = text::ascii_lower(content_type).find("application/json") != std::string::npos;
    // A large answer is checked and wrapped on the pool, never parsed into a document: the UI gets
    // the target's JSON text as it was written.
    std::string out = co_await loop::run_blocking(pool_, [status, is_json, body = std::move(body)] {
        if (is_json && !json_scan::is_valid(body)) {
            throw Json::parse_error::create(101, 0, "the answer claims JSON but is not valid JSON", nullptr);
        }
        std::string text = "{\"status\":" + std::to_string(status) + ",\"data\":";
        if (is_json) {
            text += body;
        } else {
            json_text::append_string(text, body);
        }
        text += "}";
        return text;
    });
    co_return http::Response::text(std::move(out), "application/json", status);
}

// The plain client: a redirect comes back to the UI as it is, for the UI to see.
boost::asio::awaitable<http::Response> ComfyuiProxyService::forward(http_client::Request out) {
    auto settings = comfyui_proxy_client_settings(false);
    settings.max_body_bytes = MAX_PROXY_ANSWER_BYTES;
    http_client::Client client(settings);
    auto res = co_await client.send(std::move(out));
    const std::string content_type(res.header("Content-Type").value_or(""));
    co_return co_await answer_of(res.status, content_type, std::move(res.body));
}

boost::asio::awaitable<http::Response> ComfyuiProxyService::comfyui_proxy(std::string raw) {
    try {
        const Json req = json_bounded::parse(raw);
        if (!req.is_object()) {
            throw std::invalid_argument("request body is not a JSON object");
        }
        const std::string url = _trimmed_text(req, "url");
        const std::string path = _trimmed_text(req, "path");
        if (url.empty() || path.empty()) {
            throw http::BadRequest("Missing 'url' or 'path' in request body");
        }
        const std::string method = _method_or(_trimmed_text(req, "method"), "GET");
        http_client::Request out;
        out.method = method;
        out.url = join_comfyui_url(url, path);
        out.headers = _headers_of(req.contains("headers") ? req["headers"] : Json::object());
        const Json body = req.contains("body") ? req["body"] : Json(nullptr);
        const bool sends_body = method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
        if (sends_body && !body.is_null()) {
            const auto declared =
                std::find_if(out.headers.begin(), out.headers.end(), [](const auto& h) { return h.name == "Content-Type"; });
            const bool json_declared =
                declared != out.headers.end() && text::ascii_lower(declared->value).find("application/json") != std::string::npos;
            if (body.is_object() || body.is_array() || (body.is_string() && json_declared)) {
                out.body = http::dump_json(body);
                if (!_has_header(out.headers, "Content-Type")) {
                    out.headers.push_back({"Content-Type", "application/json"});
                }
            } else if (body.is_string()) {
                out.body = body.get<std::string>();
            } else {
                out.body = http::dump_json(body);
            }
        }
        co_return co_await forward(std::move(out));
    } catch (const http::HttpError&) {
        throw;
    } catch (const boost::system::system_error&) {
        throw;
    } catch (const std::exception& e) {
        throw http::HttpError(500, _failure("Proxy request failed: ", e));
    }
}

boost::asio::awaitable<http::Response> ComfyuiProxyService::comfyui_proxy_upload(const http::MultipartForm& form) {
    try {
        const std::string url = _field_text(form, "url");
        const std::string path = _field_text(form, "path");
        if (url.empty() || path.empty()) {
            throw http::BadRequest("Missing 'url' or 'path'");
        }
        const std::string method = _method_or(_field_text(form, "method"), "POST");
        const auto headers = _text_map(form, "headers");
        if (!headers) {
            throw http::BadRequest("Invalid headers JSON");
        }
        const auto fields = _text_map(form, "fields");
        if (!fields) {
            throw http::BadRequest("Invalid fields JSON");
        }
        http_client::Request out;
        out.method = method;
        out.url = join_comfyui_url(url, path);
        bool has_files = false;
        for (const auto& part : form.parts) {
            has_files = has_files || (part.name == "files" && part.filename);
        }
        for (const auto& [name, value] : *headers) {
            _check_header(name, value);
            // The body's own type (with its boundary) and length are set below.
            if (text::iequals(name, "Content-Length") || (has_files && text::iequals(name, "Content-Type"))) {
                continue;
            }
            out.headers.push_back({name, value});
        }
        if (has_files) {
            const std::string boundary = _boundary();
            std::vector<const http::MultipartPart*> files;
            for (const auto& part : form.parts) {
                if (part.name == "files" && part.filename) {
                    files.push_back(&part);
                }
            }
            out.body = co_await loop::run_blocking(pool_, [&fields, &boundary, files] {
                std::string body;
                for (const auto& [name, value] : *fields) {
                    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + _disposition_value(name) + "\"\r\n\r\n" +
                            value + "\r\n";
                }
                for (const auto* f : files) {
                    const std::string filename = f->filename->empty() ? "upload.bin" : *f->filename;
                    const std::string type = f->headers.get("Content-Type") ? f->content_type : "application/octet-stream";
                    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" +
                            _disposition_value(filename) + "\"\r\nContent-Type: " + type + "\r\n\r\n";
                    body += f->file ? _read_file(f->file->path()) : f->data;
                    body += "\r\n";
                }
                body += "--" + boundary + "--\r\n";
                return body;
            });
            out.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
        } else if (!fields->empty()) {
            out.body = _form_urlencoded(*fields);
            if (!_has_header(out.headers, "Content-Type")) {
                out.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
            }
        }
        co_return co_await forward(std::move(out));
    } catch (const http::HttpError&) {
        throw;
    } catch (const boost::system::system_error&) {
        throw;
    } catch (const std::exception& e) {
        throw http::HttpError(500, _failure("Proxy upload failed: ", e));
    }
}

boost::asio::awaitable<http::Response> ComfyuiProxyService::get_object_info(std::string raw) {
    const Json req = json_bounded::parse_or_discarded(raw);
    const std::string url = req.is_object() ? _trimmed_text(req, "url") : std::string();
    if (url.empty()) {
        throw http::BadRequest("URL is required");
    }
    try {
        auto settings = HttpClient::primary_settings(HttpClientOptions{.timeout = OBJECT_INFO_TIMEOUT});
        settings.max_body_bytes = MAX_PROXY_ANSWER_BYTES;
        http_client::Client client(settings);
        http_client::Request out;
        out.url = join_comfyui_url(url, "/api/object_info");
        auto res = co_await client.send(std::move(out));
        if (res.status != 200) {
            throw http::HttpError(res.status, "ComfyUI server returned status " + std::to_string(res.status));
        }
        std::string body = std::move(res.body);
        const bool valid = co_await loop::run_blocking(pool_, [&body] { return json_scan::is_valid(body); });
        if (!valid) {
            throw Json::parse_error::create(101, 0, "ComfyUI /api/object_info did not return JSON", nullptr);
        }
        co_return http::Response::text(std::move(body), "application/json");
    } catch (const http::HttpError&) {
        throw;
    } catch (const boost::system::system_error&) {
        throw;
    } catch (const http_client::TransferError& e) {
        const bool timeout = text::ascii_lower(e.what()).find("timeout") != std::string::npos ||
                             text::ascii_lower(e.what()).find("timed out") != std::string::npos;
        if (e.kind() == http_client::ErrorKind::connect || e.kind() == http_client::ErrorKind::timeout || timeout) {
            log::error(std::string("ComfyUI connection error: ") + e.what());
            throw http::HttpError(503, "ComfyUI server is not available. Please make sure ComfyUI is running.");
        }
        log::error(std::string("Unexpected error connecting to ComfyUI: ") + e.what());
        throw http::HttpError(500, std::string("Failed to connect to ComfyUI: ") + e.what());
    } catch (const std::exception& e) {
        log::error(std::string("Unexpected error connecting to ComfyUI: ") + e.what());
        throw http::HttpError(500, std::string("Failed to connect to ComfyUI: ") + json_bounded::redact_parse_error(e.what()));
    }
}

boost::asio::awaitable<Json> ComfyuiProxyService::enable_local_comfyui_unknown_node(std::string raw, std::string local_start_url) {
    try {
        const Json req = json_bounded::parse(raw);
        if (!req.is_object()) {
            throw std::invalid_argument("request body is not a JSON object");
        }
        std::string node_id = normalize_custom_node_id(req.contains("id") ? req["id"] : Json(nullptr));
        if (node_id.empty()) {
            if (const auto files = req.find("files"); files != req.end() && files->is_array() && !files->empty()) {
                node_id = normalize_custom_node_id((*files)[0]);
            }
        }
        if (node_id.empty()) {
            throw http::BadRequest("Missing custom node id");
        }
        if (!_is_plain_component(node_id)) {
            throw http::BadRequest("Invalid custom node id: it must be one folder name");
        }
        co_return co_await loop::run_blocking(pool_, [node_id, local_start_url] {
            const auto dir = resolve_local_comfyui_custom_nodes_dir(local_start_url);
            if (!dir) {
                throw http::BadRequest("ComfyUI local_start_url is not configured, cannot enable local custom node");
            }
            const fs::path target = *dir / node_id;
            if (fs::is_directory(target)) {
                return Json{{"status", "success"},
                            {"node_id", node_id},
                            {"custom_nodes_dir", dir->string()},
                            {"message", "Custom node is already enabled"}};
            }
            const fs::path source = *dir / ".disabled" / node_id;
            if (!_is_real_directory(source)) {
                if (_exists_at_all(source)) {
                    // A link moved into custom_nodes would load whatever it points at.
                    throw http::BadRequest("Disabled custom node is not a plain folder: " + node_id);
                }
                throw http::NotFound("Disabled custom node not found: " + node_id);
            }
            // Both ends stay inside the custom-nodes directory once every link is followed: a
            // `.disabled` that is a link, or a dangling link in the way at the target, is refused.
            const fs::path root = resolve_path(dir->string());
            try {
                resolve_within(root, (fs::path(".disabled") / node_id).string());
                resolve_within(root, node_id);
            } catch (const PathRefused&) {
                throw http::BadRequest("Custom node path leaves the custom nodes directory: " + node_id);
            }
            if (_exists_at_all(target)) {
                throw http::BadRequest("Custom node target is in the way and is not a folder: " + node_id);
            }
            fs::create_directories(*dir);
            fs::rename(source, target);
            return Json{{"status", "success"},
                        {"node_id", node_id},
                        {"custom_nodes_dir", dir->string()},
                        {"from_path", source.string()},
                        {"to_path", target.string()},
                        {"message", "Local custom node enabled. Restart ComfyUI to apply changes."}};
        });
    } catch (const http::HttpError&) {
        throw;
    } catch (const std::exception& e) {
        throw http::HttpError(500, _failure("Enable local custom node failed: ", e));
    }
}

}  // namespace vellorin::services
