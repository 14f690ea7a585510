#include "tools/utils/image_canvas_utils.h"

#include "common.h"
#include "platform/json/json_bounded.h"
#include "platform/loop/loop.h"
#include "services/db_service.h"
#include "services/websocket_service.h"
#include "utils/canvas.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <random>
#include <stdexcept>

namespace vellorin::tools {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

// One queued lock_canvas call. The lock is handed to it directly on release (it never competes
// with a newcomer), and its timer only serves as the thing it sleeps on until then.
struct _Waiter {
    explicit _Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
};

}  // namespace

struct CanvasLockManager::Lock {
    bool held = false;
    std::deque<std::shared_ptr<_Waiter>> waiters;

    void release() {
        if (waiters.empty()) {
            held = false;
            return;
        }
        auto next = std::move(waiters.front());
        waiters.pop_front();
        next->granted = true;
        next->timer.cancel();
    }
};

struct CanvasLockManager::Scope::State {
    explicit State(std::shared_ptr<Lock> l) : lock(std::move(l)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { lock->release(); }
    std::shared_ptr<Lock> lock;
};

CanvasLockManager::Scope::Scope(std::shared_ptr<State> s) : state_(std::move(s)) {}
CanvasLockManager::Scope::Scope(Scope&&) noexcept = default;
CanvasLockManager::Scope::~Scope() = default;

asio::awaitable<CanvasLockManager::Scope> CanvasLockManager::lock_canvas(std::string canvas_id) {
    auto it = locks_.find(canvas_id);
    if (it == locks_.end()) {
        it = locks_.emplace(std::move(canvas_id), std::make_shared<Lock>()).first;
    }
    std::shared_ptr<Lock> lock = it->second;
    if (!lock->held) {
        lock->held = true;
        co_return Scope(std::make_shared<Scope::State>(lock));
    }
    auto waiter = std::make_shared<_Waiter>(co_await asio::this_coro::executor);
    lock->waiters.push_back(waiter);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!waiter->granted) {
        // Cancelled while queued: leave the queue so the lock never goes to a caller that is gone.
        std::erase(lock->waiters, waiter);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return Scope(std::make_shared<Scope::State>(lock));
}

int random_element_seed() {
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 999'999);
    return pick(rng);
}

namespace {

Json _size_value(const Json& size, const char* key) {
    if (size.is_object()) {
        auto it = size.find(key);
        if (it != size.end() && it->is_number()) {
            return *it;
        }
    }
    return 0;
}

}  // namespace

Json new_media_element(std::string_view type, const std::string& file_id, Json x, Json y, const Json& size) {
    Json el = Json::object();
    el["type"] = type;
    el["id"] = file_id;
    el["x"] = std::move(x);
    el["y"] = std::move(y);
    el["width"] = _size_value(size, "width");
    el["height"] = _size_value(size, "height");
    el["angle"] = 0;
    el["fileId"] = file_id;
    el["strokeColor"] = "#000000";
    el["fillStyle"] = "solid";
    el["strokeStyle"] = "solid";
    el["boundElements"] = nullptr;
    el["roundness"] = nullptr;
    el["frameId"] = nullptr;
    el["backgroundColor"] = "transparent";
    el["strokeWidth"] = 1;
    el["roughness"] = 0;
    el["opacity"] = 100;
    el["groupIds"] = Json::array();
    el["seed"] = random_element_seed();
    el["version"] = 1;
    el["versionNonce"] = random_element_seed();
    el["isDeleted"] = false;
    el["index"] = nullptr;
    el["updated"] = 0;
    el["link"] = nullptr;
    el["locked"] = false;
    el["status"] = "saved";
    el["scale"] = Json::array({1, 1});
    el["crop"] = nullptr;
    return el;
}

Json new_file_record(const std::string& mime_type, const std::string& file_id, const std::string& file_name) {
    Json rec = Json::object();
    rec["mimeType"] = mime_type;
    rec["id"] = file_id;
    rec["dataURL"] = "/api/file/" + file_name;
    rec["created"] = now_ms();
    return rec;
}

asio::awaitable<Json> read_canvas_data(MediaContext& ctx, std::string canvas_id) {
    Json canvas = co_await ctx.db.get_canvas_data(canvas_id);
    if (!canvas.is_object()) {
        co_return Json::object();
    }
    auto it = canvas.find("data");
    if (it == canvas.end() || it->is_null()) {
        co_return Json::object();
    }
    Json data = std::move(*it);
    if (data.is_string()) {
        // A store that hands the document back as its text; it still comes from disk, so the
        // nesting bound applies.
        std::string text = data.get<std::string>();
        data = co_await loop::run_blocking(ctx.pool, [text = std::move(text)] { return json_bounded::parse(text); });
    }
    if (!data.is_object()) {
        throw std::runtime_error("The stored canvas document is not an object");
    }
    co_return data;
}

void ensure_element_lists(Json& data) {
    if (!data.contains("elements")) {
        data["elements"] = Json::array();
    } else if (!data["elements"].is_array()) {
        throw std::runtime_error("The stored canvas elements are not a list");
    }
    if (!data.contains("files")) {
        data["files"] = Json::object();
    } else if (!data["files"].is_object()) {
        throw std::runtime_error("The stored canvas files are not a map");
    }
}

asio::awaitable<void> store_canvas_data(MediaContext& ctx, std::string canvas_id, Json data) {
    // A document with many embedded files runs to megabytes: writing its text is pool work.
    std::string text = co_await loop::run_blocking(
        ctx.pool, [data = std::move(data)] { return data.dump(-1, ' ', false, Json::error_handler_t::replace); });
    co_await ctx.db.save_canvas_data(std::move(canvas_id), std::move(text), std::nullopt);
}

asio::awaitable<Json> generate_new_image_element(MediaContext& ctx, std::string canvas_id, std::string file_id, Json size,
                                                 std::optional<Json> canvas_data) {
    if (!canvas_data) {
        canvas_data = co_await read_canvas_data(ctx, canvas_id);
    }
    auto [x, y] = utils::find_next_best_element_position(*canvas_data);
    co_return new_media_element("image", file_id, std::move(x), std::move(y), size);
}

asio::awaitable<std::string> save_image_to_canvas(MediaContext& ctx, std::string session_id, std::string canvas_id, std::string file_name,
                                                  std::string mime_type, int width, int height) {
    const std::string url = "/api/file/" + file_name;
    auto scope = co_await ctx.canvas_locks.lock_canvas(canvas_id);
    Json data = co_await read_canvas_data(ctx, canvas_id);
    ensure_element_lists(data);
    const std::string file_id = generate_file_id();
    Json file = new_file_record(mime_type, file_id, file_name);
    Json element = co_await generate_new_image_element(ctx, canvas_id, file_id, Json{{"width", width}, {"height", height}}, data);
    data["elements"].push_back(element);
    data["files"][file_id] = file;
    co_await store_canvas_data(ctx, canvas_id, std::move(data));

    Json event = Json::object();
    event["type"] = "image_generated";
    event["element"] = std::move(element);
    event["file"] = std::move(file);
    event["image_url"] = url;
    co_await ctx.websocket.broadcast_session_update(session_id, canvas_id, std::move(event));
    co_return url;
}

}  // namespace vellorin::tools
