#pragma once
// The services a media test needs (pipelines, providers, tools), on a temporary user-data folder, with the realtime
// channel recording what it would send.

#include "services/config_service.h"
#include "services/db_service.h"
#include "services/settings_service.h"
#include "services/websocket_service.h"
#include "services/websocket_state.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"
#include "tools/utils/image_canvas_utils.h"
#include "tools/utils/media_context.h"

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellorin::tools::testing {

using Json = nlohmann::ordered_json;

class RecordingEmitter : public services::SocketEmitter {
public:
    void emit_to(const std::vector<std::string>&, std::string_view event, const Json& data) override {
        if (event == "session_update") {
            sent.push_back(data);
        }
    }
    void emit_all(std::string_view event, const Json& data) override { emit_to({}, event, data); }
    std::vector<Json> sent;  // session_update payloads in order
};

// The names in `dir`, sorted; none when it does not exist.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct MediaFixture {
    vellorin::testing::TempDir dir;
    boost::asio::thread_pool pool{4};
    services::DatabaseService db{dir / "vellorin.db", pool};
    services::SettingsService settings{dir / "settings.json", dir / "files", pool};
    services::ConfigService config;
    RecordingEmitter emitter;
    services::WebsocketState ws_state{emitter};
    services::WebsocketService websocket{ws_state};
    CanvasLockManager locks;
    MediaContext ctx{db, settings, config, websocket, pool, locks};
    vellorin::testing::LoopRunner loop;

    // `grsai_base_url` is the Grsai address of the default provider configuration.
    explicit MediaFixture(std::string grsai_base_url = models::default_grsai_base_url())
        : config(dir / "config.toml", pool, std::move(grsai_base_url)) {
        ws_state.add_connection("ui", Json::object());
    }
    ~MediaFixture() { pool.join(); }

    std::filesystem::path files_dir() const { return dir / "files"; }

    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        return loop.run_until_idle(std::move(aw));
    }

    // The stored canvas document, parsed.
    Json canvas_data(const std::string& id) { return db.get_canvas_data_sync(id)["data"]; }
    std::vector<Json> events_of(std::string_view type) const {
        std::vector<Json> out;
        for (const auto& e : emitter.sent) {
            if (e.value("type", "") == type) {
                out.push_back(e);
            }
        }
        return out;
    }
};

}  // namespace vellorin::tools::testing
