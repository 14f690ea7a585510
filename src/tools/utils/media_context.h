#pragma once
// What the generation tools, providers and pipelines reach: the stores, the realtime channel, the
// blocking pool and the per-canvas locks. Built once by App and passed by reference.

#include <boost/asio/thread_pool.hpp>

namespace vellorin::services {
class ConfigService;
class DatabaseService;
class SettingsService;
class WebsocketService;
}  // namespace vellorin::services

namespace vellorin::tools {

class CanvasLockManager;

struct MediaContext {
    services::DatabaseService& db;
    services::SettingsService& settings;  // get_assets_dir, find_asset_file
    services::ConfigService& config;      // provider urls and keys
    services::WebsocketService& websocket;
    boost::asio::thread_pool& pool;  // image work, file writes, probes
    CanvasLockManager& canvas_locks;
};

}  // namespace vellorin::tools
