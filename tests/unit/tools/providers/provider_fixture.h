#pragma once
// The media context the providers run in, over a temporary user-data directory, with the fake
// services on loopback and the realtime events recorded.

#include "fakes/fake_media_services.h"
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
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

namespace vellorin::tools::testing {

using Json = nlohmann::ordered_json;

class RecordingEmitter : public services::SocketEmitter {
public:
    void emit_to(const std::vector<std::string>&, std::string_view, const Json& data) override { sent.push_back(data); }
    void emit_all(std::string_view, const Json& data) override { sent.push_back(data); }
    std::vector<Json> sent;
};

class ProviderTest : public ::testing::Test {
protected:
    vellorin::testing::LoopRunner loop;
    vellorin::testing::TempDir dir;
    boost::asio::thread_pool pool{2};
    services::ConfigService config{dir / "config.toml", pool, "https://grsai.test/v1"};
    services::SettingsService settings{dir / "settings.json", dir / "files", pool};
    services::DatabaseService db{dir / "vellorin.db", pool};
    RecordingEmitter emitter;
    services::WebsocketState ws_state{emitter};
    services::WebsocketService websocket{ws_state};
    CanvasLockManager locks;
    MediaContext ctx{db, settings, config, websocket, pool, locks};
    fakes::FakeMediaServices fake;

    ProviderTest() { ws_state.add_connection("sid-1", Json::object()); }

    // Sets the providers' sections of the configuration.
    void configure(const Json& sections) { ASSERT_EQ(config.update_config_sync(sections)["status"], "success"); }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return loop.run_until_idle(std::move(work));
    }
    // The message the work fails with; "" when it succeeds.
    template <class T>
    std::string failure_of(boost::asio::awaitable<T> work) {
        try {
            run(std::move(work));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

}  // namespace vellorin::tools::testing
