#include "tools/video_generation/video_canvas_utils.h"

#include "common.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/media_info/media_info.h"
#include "platform/mime/mime.h"
#include "services/assets_paths.h"
#include "services/file_io.h"
#include "services/websocket_service.h"
#include "tools/utils/image_canvas_utils.h"
#include "tools/utils/image_utils.h"
#include "utils/canvas.h"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vellorin::tools {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void _throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The download's file under a temporary name beside its final one, so a crash or a failed
// transfer never leaves a partial video under "{id}.mp4". Its calls block: run them on the pool.
// Destroyed without commit(), it removes what it wrote.
class _PartialFile {
public:
    explicit _PartialFile(std::filesystem::path final_path) : final_(std::move(final_path)) {
        services::file_io::create_private_directories(final_.parent_path());
        std::random_device rd;
        tmp_ = final_.parent_path() / ("." + final_.filename().string() + ".tmp-" + std::to_string(rd()));
        fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd_ < 0) {
            _throw_errno("create " + tmp_.string());
        }
    }
    _PartialFile(const _PartialFile&) = delete;
    _PartialFile& operator=(const _PartialFile&) = delete;
    ~_PartialFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!committed_) {
            ::unlink(tmp_.c_str());
        }
    }

    void write(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                _throw_errno("write " + tmp_.string());
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Replaces any file under the final name.
    void commit() {
        if (::fsync(fd_) != 0) {
            _throw_errno("fsync " + tmp_.string());
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            _throw_errno("close " + tmp_.string());
        }
        if (::rename(tmp_.c_str(), final_.c_str()) != 0) {
            _throw_errno("rename to " + final_.string());
        }
        committed_ = true;
    }

private:
    std::filesystem::path final_;
    std::filesystem::path tmp_;
    int fd_ = -1;
    bool committed_ = false;
};

std::string _mp4_mime_type() { return mime::guess_type("video.mp4").value_or("video/mp4"); }

}  // namespace

asio::awaitable<StoredVideo> get_video_info_and_save(MediaContext& ctx, std::string url, std::filesystem::path target) {
    std::filesystem::path path = target;
    path += ".mp4";

    auto download = co_await MediaDownload::open(std::move(url), MAX_VIDEO_DOWNLOAD_BYTES, "video");
    auto file = co_await loop::run_blocking(ctx.pool, [path] { return std::make_shared<_PartialFile>(path); });
    while (auto piece = co_await download.next()) {
        co_await loop::run_blocking(ctx.pool, [file, piece = std::move(*piece)] { file->write(piece); });
    }
    co_await loop::run_blocking(ctx.pool, [file] { file->commit(); });
    log::info("🎥 Video saved to " + path.string());

    media_info::VideoSize size;
    try {
        size = co_await loop::run_blocking(ctx.pool, [path] { return media_info::probe_first_video_track(path); });
    } catch (const std::exception& e) {
        if (!loop::is_cancellation(std::current_exception())) {
            log::error("Error probing video file " + path.string() + ": " + e.what());
        }
        throw;
    }
    if (size.has_video_track) {
        log::info("Width: " + std::to_string(size.width) + ", Height: " + std::to_string(size.height));
    }
    StoredVideo out{_mp4_mime_type(), size.width, size.height, "mp4"};
    log::info("🎥 Video info - width: " + std::to_string(out.width) + ", height: " + std::to_string(out.height) +
              ", mime_type: " + out.mime_type + ", extension: " + out.extension);
    co_return out;
}

asio::awaitable<Json> generate_new_video_element(MediaContext& ctx, std::string canvas_id, std::string file_id, Json size,
                                                 std::optional<Json> canvas_data) {
    if (!canvas_data) {
        canvas_data = co_await read_canvas_data(ctx, canvas_id);
    }
    auto [x, y] = utils::find_next_best_element_position(*canvas_data);
    co_return new_media_element("video", file_id, std::move(x), std::move(y), size);
}

asio::awaitable<SavedVideo> save_video_to_canvas(MediaContext& ctx, std::string session_id, std::string canvas_id, std::string url) {
    // Held from the download on: videos for one canvas arrive one after another, and an image
    // save on the canvas waits rather than being lost under this save's read of the document.
    auto scope = co_await ctx.canvas_locks.lock_canvas(canvas_id);

    const std::string video_id = generate_video_file_id();
    log::info("🎥 Downloading video from: " + url);
    const std::filesystem::path dir =
        co_await loop::run_blocking(ctx.pool, [&settings = ctx.settings] { return services::get_assets_dir(settings); });
    const StoredVideo info = co_await get_video_info_and_save(ctx, std::move(url), dir / video_id);
    const std::string file_name = video_id + ".mp4";
    log::info("🎥 Video saved as: " + file_name + ", dimensions: " + std::to_string(info.width) + "x" + std::to_string(info.height));

    const std::string file_id = generate_video_file_id();
    Json file = new_file_record(info.mime_type, file_id, file_name);
    // One read serves placement and the update: nothing else changes the document while the
    // lock is held.
    Json data = co_await read_canvas_data(ctx, canvas_id);
    ensure_element_lists(data);
    Json element = co_await generate_new_video_element(ctx, canvas_id, file_id, Json{{"width", info.width}, {"height", info.height}}, data);
    data["elements"].push_back(element);
    data["files"][file_id] = file;
    co_await store_canvas_data(ctx, canvas_id, std::move(data));
    co_return SavedVideo{file_name, std::move(file), std::move(element)};
}

asio::awaitable<void> send_video_start_notification(MediaContext& ctx, std::string session_id, std::string message) {
    Json event = Json::object();
    event["type"] = "video_generation_started";
    event["message"] = std::move(message);
    co_await ctx.websocket.send_to_websocket(std::move(session_id), std::move(event));
}

asio::awaitable<void> send_video_completion_notification(MediaContext& ctx, std::string session_id, std::string canvas_id, Json element,
                                                         Json file, std::string video_url) {
    Json event = Json::object();
    event["type"] = "video_generated";
    event["element"] = std::move(element);
    event["file"] = std::move(file);
    event["video_url"] = std::move(video_url);
    co_await ctx.websocket.broadcast_session_update(std::move(session_id), std::move(canvas_id), std::move(event));
}

asio::awaitable<void> send_video_error_notification(MediaContext& ctx, std::string session_id, std::string message) {
    log::error("🎥 Video generation error: " + message);
    Json event = Json::object();
    event["type"] = "error";
    event["error"] = std::move(message);
    co_await ctx.websocket.send_to_websocket(std::move(session_id), std::move(event));
}

std::string format_video_success_message(const std::string& file_name) {
    return "video generated successfully ![video_id: " + file_name + "](" + absolute_file_url(file_name) + ")";
}

asio::awaitable<std::string> process_video_result(MediaContext& ctx, std::string video_url, std::string session_id, std::string canvas_id,
                                                  std::string provider_label) {
    std::exception_ptr failure;
    try {
        // The save gives the lock back when it returns, so the event goes out after it.
        SavedVideo saved = co_await save_video_to_canvas(ctx, session_id, canvas_id, std::move(video_url));
        const std::string url = saved.file["dataURL"];
        co_await send_video_completion_notification(ctx, session_id, canvas_id, std::move(saved.element), std::move(saved.file), url);
        log::info("🎥 Video generation completed" + (provider_label.empty() ? std::string() : " using " + provider_label) + ": " +
                  saved.file_name);
        co_return format_video_success_message(saved.file_name);
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled run reports its own end; only a failure gets the error event.
    if (!loop::is_cancellation(failure)) {
        co_await send_video_error_notification(ctx, session_id, loop::failure_text(failure, "unknown error"));
    }
    std::rethrow_exception(failure);
}

}  // namespace vellorin::tools
