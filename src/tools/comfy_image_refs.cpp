#include "tools/comfy_image_refs.h"

#include "platform/image/image.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/text/text.h"
#include "services/confined_path.h"
#include "services/file_io.h"
#include "services/image_upload_service.h"
#include "tools/comfy_workflow_inputs.h"
#include "tools/utils/image_utils.h"
#include "utils/http_client.h"

#include <chrono>
#include <exception>
#include <system_error>

namespace vellorin::tools {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using comfy_inputs::WorkflowValueError;

std::string _now_seconds() {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string _mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// A stored media file by its plain name, confined the way /api/file serves it; its bytes, or
// nullopt when there is no such servable file. Blocking.
std::optional<std::string> _read_stored(services::SettingsService& settings, const std::string& name) {
    auto found = services::ImageUploadService(settings).open_servable(name);
    if (!found) {
        return std::nullopt;
    }
    if (found->file->size() > MAX_IMAGE_DOWNLOAD_BYTES) {
        throw WorkflowValueError("The image " + name + " is larger than " + _mib(MAX_IMAGE_DOWNLOAD_BYTES));
    }
    return found->file->read_at(0, found->file->size());
}

// Surrounding quotes, as a path pasted from a file manager carries them.
std::string_view _unquoted(std::string_view t) {
    while (!t.empty() && (t.front() == '"' || t.front() == '\'')) {
        t.remove_prefix(1);
    }
    while (!t.empty() && (t.back() == '"' || t.back() == '\'')) {
        t.remove_suffix(1);
    }
    return t;
}

std::string _base_name(std::string_view t) {
    std::string s(t);
    for (auto& c : s) {
        if (c == '\\') {
            c = '/';
        }
    }
    return s.substr(s.rfind('/') + 1);
}

// The body of a 200 answer, nullopt for another status; throws when the fetch fails.
asio::awaitable<std::optional<std::string>> _fetch(std::string url) {
    auto settings = HttpClient::primary_settings();
    settings.timeouts.total = REMOTE_IMAGE_TIMEOUT;
    settings.max_body_bytes = MAX_IMAGE_DOWNLOAD_BYTES;
    http_client::Client client(std::move(settings));
    http_client::Response r = co_await client.send(http_client::Request{.method = "GET", .url = std::move(url)});
    if (r.status != 200) {
        co_return std::nullopt;
    }
    co_return std::move(r.body);
}

bool _cancelled(const std::exception_ptr& e) { return loop::is_cancellation(e); }

}  // namespace

std::optional<std::string> read_local_image(const std::string& path) {
    try {
        services::refuse_nul(path);
    } catch (const services::PathRefused&) {
        return std::nullopt;
    }
    const std::filesystem::path p(path);
    if (!p.is_absolute()) {
        return std::nullopt;
    }
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(p, ec);
    if (ec || !std::filesystem::is_regular_file(status)) {
        return std::nullopt;
    }
    const auto size = std::filesystem::file_size(p, ec);
    if (ec || size > MAX_IMAGE_DOWNLOAD_BYTES) {
        return std::nullopt;
    }
    try {
        // Refuses a link that replaced the file since the look above.
        auto bytes = services::file_io::read_regular_file(p);
        if (!bytes) {
            return std::nullopt;
        }
        image::Image::decode(*bytes);
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

asio::awaitable<Json> upload_image_reference(MediaContext& ctx, ImageUploader upload, Json value) {
    if (!comfy_inputs::is_image_like(value)) {
        co_return value;
    }
    const std::string t(text::trim(value.get_ref<const std::string&>()));

    if (text::istarts_with(t, "data:image/")) {
        auto bytes = co_await loop::run_blocking(ctx.pool, [t] { return comfy_inputs::decode_data_url(t, MAX_IMAGE_DOWNLOAD_BYTES); });
        if (!bytes) {
            co_return value;
        }
        co_return co_await upload(std::move(*bytes), "inline_" + _now_seconds() + ".png");
    }

    if (auto remote_name = comfy_inputs::web_address_file_name(t)) {
        const std::string name = remote_name->empty() ? "remote_" + _now_seconds() + ".png" : *remote_name;
        std::optional<std::string> body;
        try {
            body = co_await _fetch(t);
            if (body) {
                co_return co_await upload(std::move(*body), name);
            }
        } catch (...) {
            if (_cancelled(std::current_exception())) {
                throw;
            }
            log::error("Failed to fetch image reference " + t + ": " + loop::failure_text(std::current_exception()));
            co_return value;
        }
    }

    if (auto name = comfy_inputs::api_file_name(t); name && !name->empty()) {
        auto bytes = co_await loop::run_blocking(ctx.pool, [&settings = ctx.settings, n = *name] { return _read_stored(settings, n); });
        if (bytes) {
            co_return co_await upload(std::move(*bytes), _base_name(*name));
        }
    }

    const std::string local(_unquoted(t));
    if (!local.empty() && local.front() == '/') {
        auto bytes = co_await loop::run_blocking(ctx.pool, [local] { return read_local_image(local); });
        if (bytes) {
            co_return co_await upload(std::move(*bytes), _base_name(local));
        }
        log::info("Not uploading local file " + local + ": not a plain picture file");
    }

    if (comfy_inputs::has_image_extension(t)) {
        const std::string base = _base_name(t);
        auto bytes = co_await loop::run_blocking(ctx.pool, [&settings = ctx.settings, base] { return _read_stored(settings, base); });
        if (bytes) {
            co_return co_await upload(std::move(*bytes), base);
        }
    }
    co_return value;
}

}  // namespace vellorin::tools
