#include "routers/image_router.h"

#include "common.h"
#include "platform/http/errors.h"
#include "platform/http/multipart.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/mime/mime.h"
#include "services/image_context_service.h"
#include "services/image_upload_service.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

namespace vellorin::routers {

namespace {

using http::Request;
using http::Response;
using services::ImageContextService;
using services::ImageUploadService;

// A video player asks for many small ranges a second, and a write of the log line per request
// costs as much as serving the range from the page cache. The lines of the file route therefore
// go out together, at most FILE_LOG_DELAY after the first of them, and all that are left when the
// routes go (at shutdown).
constexpr auto FILE_LOG_DELAY = std::chrono::milliseconds(100);
constexpr std::size_t FILE_LOG_MAX_PENDING = 16 * 1024;

class FileLogBatch : public std::enable_shared_from_this<FileLogBatch> {
public:
    ~FileLogBatch() { flush(); }

    void add(const boost::asio::any_io_executor& ex, std::string_view line) {
        if (!pending_.empty()) {
            pending_ += '\n';
        }
        pending_ += line;
        if (pending_.size() >= FILE_LOG_MAX_PENDING) {
            flush();
        } else if (!scheduled_) {
            scheduled_ = true;
            loop::spawn_task(ex, flush_later(shared_from_this()), "file log");
        }
    }

private:
    static boost::asio::awaitable<void> flush_later(std::shared_ptr<FileLogBatch> self) {
        co_await loop::sleep_for(FILE_LOG_DELAY);
        self->scheduled_ = false;
        self->flush();
    }

    void flush() {
        if (!pending_.empty()) {
            log::info(pending_);
            pending_.clear();
        }
    }

    std::string pending_;
    bool scheduled_ = false;
};

struct Ctx {
    ImageUploadService& uploads;
    ImageContextService& image_context;
    boost::asio::thread_pool& pool;
    std::shared_ptr<FileLogBatch> file_log;
};

// After the answer: the summary step may fail, but the upload has been answered and stays.
boost::asio::awaitable<void> _ensure_summary(ImageContextService& image_context, std::string file_name) {
    try {
        co_await image_context.ensure_summary(file_name);
    } catch (const std::exception& e) {
        log::error("image summary for " + file_name + " failed: " + e.what());
    }
}

boost::asio::awaitable<Response> _upload_image(Ctx c, Request& req) {
    const http::MultipartPart* part = req.form ? req.form->file("file") : nullptr;
    if (part == nullptr) {
        throw http::ValidationError(nlohmann::ordered_json::array(
            {{{"type", "missing"}, {"loc", {"body", "file"}}, {"msg", "Field required"}, {"input", nullptr}}}));
    }
    double limit_mb = services::DEFAULT_UPLOAD_LIMIT_MB;
    if (auto v = req.query_param("max_size_mb")) {
        limit_mb = std::strtod(v->c_str(), nullptr);  // the route's query schema has checked it is a number
    }
    // The form owns the spooled file; holding it keeps the file there while the pool reads it.
    std::shared_ptr<const http::MultipartForm> form = req.form;
    std::string upload_name = part->filename.value_or("");
    auto stored = co_await loop::run_blocking(c.pool, [&c, form, part, upload_name, limit_mb] {
        image::SharedBytes bytes = part->file ? ImageUploadService::read_upload(part->file->path()) : image::SharedBytes::of(part->data);
        return c.uploads.store(std::move(bytes), upload_name, limit_mb);
    });
    Response res = Response::json(
        {{"file_id", stored.file_name}, {"url", absolute_file_url(stored.file_name)}, {"width", stored.width}, {"height", stored.height}});
    res.after.push_back([&image_context = c.image_context, name = stored.file_name] { return _ensure_summary(image_context, name); });
    co_return res;
}

boost::asio::awaitable<Response> _get_file(Ctx c, Request& req) {
    std::string name = req.path_param("file_id");
    // A few short file-system calls (a stat of the settings file, an open and its fstat): on the
    // loop, since a trip to the pool and back costs more than they do, and a player asks for many
    // small ranges.
    auto found = c.uploads.open_servable(name);
    if (!found) {
        throw http::NotFound("File not found");
    }
    c.file_log->add(co_await boost::asio::this_coro::executor, "🦄get_file file_path " + found->path);
    co_return Response::from_opened(std::move(found->file), mime::guess_type(name).value_or("application/octet-stream"));
}

}  // namespace

void register_image_routes(http::Router& router, ImageUploadService& uploads, ImageContextService& image_context,
                           boost::asio::thread_pool& pool) {
    Ctx c{uploads, image_context, pool, std::make_shared<FileLogBatch>()};
    http::RouteOptions upload;
    upload.query = http::QuerySchema{{http::Field{"max_size_mb", http::FieldType::number, false}}};
    upload.multipart = true;
    router.post(
        "/api/upload_image", [c](Request& r) { return _upload_image(c, r); }, upload);
    // The rest of the path, so that a name with a separator in it reaches this route and is
    // refused here as "File not found" rather than falling through to the UI.
    router.get("/api/file/{file_id:path}", [c](Request& r) { return _get_file(c, r); });
}

}  // namespace vellorin::routers
