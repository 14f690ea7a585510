#pragma once
// Canvas side of a generated image: the per-canvas lock every server-side canvas change takes,
// the new image element, and the locked save that adds element and file record and announces it.

#include "tools/utils/media_context.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellorin::tools {

// One exclusive lock per canvas id, made on first use and kept; loop thread only. Waiters are
// served in arrival order; a cancelled waiter leaves the queue.
class CanvasLockManager {
public:
    class Scope {
    public:
        Scope(Scope&&) noexcept;
        Scope& operator=(Scope&&) = delete;
        ~Scope();  // releases the lock

    private:
        friend class CanvasLockManager;
        struct State;
        explicit Scope(std::shared_ptr<State> s);
        std::shared_ptr<State> state_;
    };

    boost::asio::awaitable<Scope> lock_canvas(std::string canvas_id);

private:
    struct Lock;
    std::map<std::string, std::shared_ptr<Lock>, std::less<>> locks_;
};

// The image element with every key in its order; placed by the placement rule over
// `canvas_data` (read from the store when absent; a missing canvas is empty).
boost::asio::awaitable<nlohmann::ordered_json> generate_new_image_element(MediaContext& ctx, std::string canvas_id, std::string file_id,
                                                                          nlohmann::ordered_json size,
                                                                          std::optional<nlohmann::ordered_json> canvas_data = std::nullopt);

// Under the canvas's lock: read, add element and file record, store, broadcast image_generated.
// Returns "/api/file/{file_name}".
boost::asio::awaitable<std::string> save_image_to_canvas(MediaContext& ctx, std::string session_id, std::string canvas_id,
                                                         std::string file_name, std::string mime_type, int width, int height);

// The random numbers of an element's `seed` and `versionNonce`: 0 <= n < 1000000.
int random_element_seed();

// What the image and video saves share.

// A media element (`type` "image" or "video") with every key in its order, at (x, y), sized by
// `size`'s `width` and `height` (0 when absent).
nlohmann::ordered_json new_media_element(std::string_view type, const std::string& file_id, nlohmann::ordered_json x,
                                         nlohmann::ordered_json y, const nlohmann::ordered_json& size);

// The canvas file record: mimeType, id, dataURL "/api/file/{file_name}", created (ms, now).
nlohmann::ordered_json new_file_record(const std::string& mime_type, const std::string& file_id, const std::string& file_name);

// The canvas's `data` object; an empty object for a missing canvas or one never saved. Throws
// when the stored document is not an object (it is never overwritten then).
boost::asio::awaitable<nlohmann::ordered_json> read_canvas_data(MediaContext& ctx, std::string canvas_id);

// Adds `elements` and `files` when missing; throws when either is there in another form.
void ensure_element_lists(nlohmann::ordered_json& data);

// Stores `data` as JSON text without a thumbnail (the text is written on the pool). A canvas id
// with no stored canvas stores nothing.
boost::asio::awaitable<void> store_canvas_data(MediaContext& ctx, std::string canvas_id, nlohmann::ordered_json data);

}  // namespace vellorin::tools
