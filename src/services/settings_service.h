#pragma once
// The application settings in `settings.json`: read (and created with defaults when missing) at
// construction, then on every call checked against the file (through the kernel's change notices
// for its folder where those are complete, else by a stat), which is re-read when it changed
// (by hand or by another process as well as through this service); updates merge one level deep
// and replace the file atomically, owner-only. Every call has a blocking core (`*_sync`) and, where callers
// sit on the loop, an asynchronous form that runs the core on the pool.

#include "services/file_change_notices.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vellorin::services {

using Json = nlohmann::ordered_json;

// A fresh copy of the defaults, in their fixed key order.
Json default_settings();

// The text written to settings.json: every non-ASCII character escaped; the first three levels
// with a line per member and two-space indentation, values nested deeper compact.
std::string format_settings_file(const Json& settings);

// Merges `overlay` into `base`: a member that is an object on both sides takes the overlay's
// members one level deep; anything else is replaced.
void merge_settings_one_level(Json& base, const Json& overlay);

// A proxy setting the server can apply: "no_proxy", "system", or a URL with the scheme http,
// https, socks4 or socks5.
bool is_proxy_setting(std::string_view value);

// How the proxy setting of `settings` will be applied, as the settings endpoints report it.
struct ProxyStatus {
    bool enable = true;
    bool configured = false;
    std::string message;
};
ProxyStatus proxy_status(const Json& settings);

// The media directory as the settings endpoints report it.
struct AssetsDirState {
    std::string path;
    bool is_default = true;  // no path configured
};

// The outcome of storing a media directory: the state stored, or the settings write's message.
struct AssetsDirUpdate {
    bool stored = false;
    std::string failure;
    AssetsDirState state;
};

class SettingsService {
public:
    // `now` tells how long ago the file last changed (a test moves it forward).
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    SettingsService(std::filesystem::path settings_path, std::filesystem::path files_dir, boost::asio::thread_pool& pool,
                    Clock now = std::chrono::system_clock::now);

    const std::filesystem::path& settings_path() const { return settings_path_; }
    const std::filesystem::path& files_dir() const { return files_dir_; }  // FILES_DIR

    boost::asio::awaitable<bool> exists_settings();
    boost::asio::awaitable<Json> get_settings();
    boost::asio::awaitable<Json> update_settings(Json data);  // {"status", "message"}
    boost::asio::awaitable<std::string> get_proxy_config();
    boost::asio::awaitable<ProxyStatus> get_proxy_status();
    // `value` must pass is_proxy_setting; the caller checks it.
    boost::asio::awaitable<Json> update_proxy(std::string value);  // {"status", "message"}
    boost::asio::awaitable<AssetsDirState> get_assets_dir_state();
    // `path` comes trimmed; empty means the default. A non-empty one is expanded and created
    // owner-only before it is stored. Throws when it cannot be created; a failed settings write
    // comes back in the result.
    boost::asio::awaitable<AssetsDirUpdate> update_assets_dir_path(std::string path);

    bool exists_settings_sync() const;
    // Merged with the defaults; the defaults when the file cannot be read (logged).
    Json get_settings_sync();
    // The same, shared rather than copied: for lookups made on every request.
    std::shared_ptr<const Json> get_settings_snapshot_sync();
    Json get_raw_settings_sync();
    std::string get_proxy_config_sync();
    Json get_enabled_knowledge_ids_sync();
    Json get_enabled_knowledge_data_sync();
    // A file that exists but cannot be read or parsed is kept beside it under a timestamped name
    // (logged) before the update replaces it; when it cannot be kept, the update fails.
    Json update_settings_sync(const Json& data);
    Json update_enabled_knowledge_sync(const Json& ids);
    Json update_enabled_knowledge_data_sync(const Json& entries);
    void create_default_settings_sync();
    AssetsDirState get_assets_dir_state_sync();
    AssetsDirUpdate update_assets_dir_path_sync(const std::string& path);

private:
    // What tells one state of the file from another without reading it. An edit in place that
    // keeps the size within the clock tick of the last change would look the same, so a file
    // changed that recently (by its change time, which no one can set back) is read every time.
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::timespec mtime{};
        std::timespec ctime{};
        bool operator==(const FileIdentity& o) const;
    };
    struct Cached {
        FileIdentity identity;
        std::shared_ptr<const Json> merged;
    };

    std::shared_ptr<const Json> read_merged(const char* failure_prefix);
    std::optional<FileIdentity> stat_settings() const;
    void forget_cached();
    // The cache was found to match the file by a look that began at notice generation
    // `generation`; caller holds cache_mutex_.
    void confirm_cached_locked(std::uint64_t generation);
    void create_default_settings_locked();  // caller holds update_mutex_

    std::filesystem::path settings_path_;
    std::filesystem::path files_dir_;
    boost::asio::thread_pool& pool_;
    Clock now_;
    // Updates run on pool threads; read-merge-write must not interleave or one update is lost, and
    // the creation of the default file is one of those writes.
    std::mutex update_mutex_;
    // Readers on the loop and on pool threads share the last file read.
    std::mutex cache_mutex_;
    std::optional<Cached> cached_;
    // While no change notice has concerned the file since the cache was last found to match it,
    // and for a second at most, the cache is used without a stat. A look that saw a notice bumps
    // the generation, so a look that began earlier cannot vouch for the cache afterwards.
    std::unique_ptr<FileChangeNotices> notices_;
    std::uint64_t notice_generation_ = 0;
    bool cached_unchanged_ = false;
    std::chrono::system_clock::time_point confirmed_at_;
};

}  // namespace vellorin::services
