#include "services/settings_service.h"

#include "platform/json/json_bounded.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/text/text.h"
#include "services/assets_paths.h"
#include "services/file_change_notices.h"
#include "services/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

namespace vellorin::services {

namespace {

Json _parse_settings_text(const std::string& text) {
    try {
        Json parsed = json_bounded::parse(text);
        if (!parsed.is_object()) {
            throw std::runtime_error("settings file does not hold a JSON object");
        }
        return parsed;
    } catch (const Json::parse_error& e) {
        throw std::runtime_error(json_bounded::redact_parse_error(e.what()));
    }
}

// A file whose last change is younger than this may change again within the same timestamp (a
// coarse kernel clock, or whole seconds on some file systems), so it is read again each time.
// Two seconds cover both.
constexpr auto SETTLED_AFTER = std::chrono::seconds(2);
constexpr auto RESTAT_AFTER = std::chrono::seconds(1);

bool _settled(const std::timespec& changed_at, std::chrono::system_clock::time_point now) {
    const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(changed_at.tv_sec) + std::chrono::nanoseconds(changed_at.tv_nsec)));
    return now - changed >= SETTLED_AFTER;
}

bool _same_time(const std::timespec& a, const std::timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

constexpr std::string_view PROXY_SCHEMES[] = {"http://", "https://", "socks4://", "socks5://"};

// Levels of the file that get a line per member: the settings, their members and the members of
// those (a knowledge entry's fields), which is all the layout the client's settings have. Deeper
// values are written compact, so the file stays within about five times the size of what was
// posted; indenting every level multiplies a deeply nested array by its indentation (20 KB of
// brackets became hundreds of megabytes).
constexpr int INDENTED_LEVELS = 3;

void _append_settings_value(std::string& out, const Json& value, int level) {
    if (level >= INDENTED_LEVELS || !value.is_structured() || value.empty()) {
        out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
        return;
    }
    const std::string inner(2 * (level + 1), ' ');
    out += value.is_object() ? "{\n" : "[\n";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
        out += first ? "" : ",\n";
        first = false;
        out += inner;
        if (value.is_object()) {
            out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace) + ": ";
        }
        _append_settings_value(out, member, level + 1);
    }
    out += "\n" + std::string(2 * level, ' ') + (value.is_object() ? "}" : "]");
}

// A name beside `path` for keeping the file that could not be read: the time of the update, and a
// counter when several are kept within one second.
std::filesystem::path _backup_name(const std::filesystem::path& path, int attempt) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string name = path.filename().string() + ".unreadable-" + stamp;
    if (attempt > 0) {
        name += "-" + std::to_string(attempt);
    }
    return path.parent_path() / name;
}

// Keeps the current file under a new name before an update replaces it. A second link to the same
// file needs no read permission and copies nothing; where links are not supported the bytes are
// copied. Throws when neither works, so the update does not destroy the only copy.
std::filesystem::path _keep_unreadable_file(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto backup = _backup_name(path, attempt);
        if (::link(path.c_str(), backup.c_str()) == 0) {
            return backup;
        }
        if (errno == EEXIST) {
            continue;
        }
        std::error_code ec;
        if (std::filesystem::copy_file(path, backup, ec)) {
            std::filesystem::permissions(backup, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
            return backup;
        }
        throw std::runtime_error("cannot keep the unreadable settings file " + path.string() + " before replacing it: " + ec.message());
    }
    throw std::runtime_error("cannot find a free backup name beside " + path.string());
}

}  // namespace

Json default_settings() {
    return Json{{"proxy", "system"},
                {"enabled_knowledge", Json::array()},
                {"enabled_knowledge_data", Json::array()},
                {"my_assets_dir_path", ""},
                {"content_update", Json{{"manifest_url", ""},
                                        {"channel", "stable"},
                                        {"allowed_hosts", Json::array()},
                                        {"require_signature", false},
                                        {"public_key_pem", ""}}}};
}

std::string format_settings_file(const Json& settings) {
    std::string out;
    _append_settings_value(out, settings, 0);
    return out;
}

void merge_settings_one_level(Json& base, const Json& overlay) {
    for (const auto& [key, value] : overlay.items()) {
        auto it = base.find(key);
        if (it != base.end() && it->is_object() && value.is_object()) {
            for (const auto& [member, member_value] : value.items()) {
                (*it)[member] = member_value;
            }
        } else {
            base[key] = value;
        }
    }
}

bool is_proxy_setting(std::string_view value) {
    if (value == "no_proxy" || value == "system") {
        return true;
    }
    for (const auto scheme : PROXY_SCHEMES) {
        if (value.starts_with(scheme)) {
            return true;
        }
    }
    return false;
}

ProxyStatus proxy_status(const Json& settings) {
    const Json proxy = settings.contains("proxy") ? settings["proxy"] : Json("system");
    if (proxy == "no_proxy") {
        return {false, true, "Proxy is disabled"};
    }
    if (proxy == "system") {
        return {true, true, "Using system proxy"};
    }
    if (proxy.is_string() && is_proxy_setting(proxy.get_ref<const std::string&>())) {
        return {true, true, "Using custom proxy"};
    }
    return {true, false, "Proxy configuration is invalid"};
}

SettingsService::SettingsService(std::filesystem::path settings_path, std::filesystem::path files_dir, boost::asio::thread_pool& pool,
                                 Clock now)
    : settings_path_(std::move(settings_path)), files_dir_(std::move(files_dir)), pool_(pool), now_(std::move(now)) {
    file_io::remove_stale_temporaries(settings_path_);
    get_settings_sync();
    // After the first read, which creates the folder when it is missing.
    auto notices = std::make_unique<FileChangeNotices>(settings_path_);
    std::lock_guard lock(cache_mutex_);
    notices_ = std::move(notices);
}

bool SettingsService::exists_settings_sync() const {
    std::error_code ec;
    return std::filesystem::exists(settings_path_, ec);
}

void SettingsService::create_default_settings_sync() {
    std::lock_guard lock(update_mutex_);
    create_default_settings_locked();
}

void SettingsService::create_default_settings_locked() {
    forget_cached();
    try {
        file_io::write_file_atomically(settings_path_, format_settings_file(default_settings()));
    } catch (const std::exception& e) {
        log::error(std::string("Error creating default settings: ") + e.what());
    }
}

bool SettingsService::FileIdentity::operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && _same_time(mtime, o.mtime) && _same_time(ctime, o.ctime);
}

std::optional<SettingsService::FileIdentity> SettingsService::stat_settings() const {
    struct stat st {};
    if (::stat(settings_path_.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

void SettingsService::forget_cached() {
    std::lock_guard lock(cache_mutex_);
    cached_.reset();
    cached_unchanged_ = false;
}

void SettingsService::confirm_cached_locked(std::uint64_t generation) {
    if (notices_ && notices_->usable() && generation == notice_generation_ && notices_->covers_file()) {
        cached_unchanged_ = true;
        confirmed_at_ = now_();
    }
}

std::shared_ptr<const Json> SettingsService::read_merged(const char* failure_prefix) {
    std::uint64_t generation = 0;
    {
        // Every file request looks at the settings, and a stat walks the whole path each time;
        // reading the pending notices costs about a third of that.
        std::lock_guard lock(cache_mutex_);
        if (notices_ && notices_->usable()) {
            if (notices_->changed()) {
                ++notice_generation_;
                cached_unchanged_ = false;
            }
            // A stat at least every second all the same: notices follow the folder, so a folder
            // put in its place (a parent renamed) would go unseen.
            const auto now = now_();
            if (cached_ && cached_unchanged_ && notices_->usable() && now >= confirmed_at_ && now - confirmed_at_ < RESTAT_AFTER) {
                return cached_->merged;
            }
        }
        generation = notice_generation_;
    }
    try {
        std::optional<FileIdentity> before = stat_settings();
        if (before) {
            std::lock_guard lock(cache_mutex_);
            if (cached_ && cached_->identity == *before) {
                confirm_cached_locked(generation);
                return cached_->merged;
            }
        } else {
            // Under the update lock: created outside it, the defaults could overwrite an update
            // written between the check and the creation.
            std::lock_guard lock(update_mutex_);
            if (!exists_settings_sync()) {
                create_default_settings_locked();
            }
            before = stat_settings();
        }
        const auto text = file_io::read_file(settings_path_);
        if (!text) {
            throw std::runtime_error("settings file " + settings_path_.string() + " is missing");
        }
        Json parsed = default_settings();
        merge_settings_one_level(parsed, _parse_settings_text(*text));
        auto merged = std::make_shared<const Json>(std::move(parsed));
        // Kept only when the file looked the same before and after the read, so the text belongs
        // to that identity; a failed read or parse is never kept, and is logged on every call.
        if (before && _settled(before->ctime, now_()) && stat_settings() == before) {
            std::lock_guard lock(cache_mutex_);
            cached_ = Cached{*before, merged};
            cached_unchanged_ = false;
            confirm_cached_locked(generation);
        }
        return merged;
    } catch (const std::exception& e) {
        log::error(std::string(failure_prefix) + e.what());
        return std::make_shared<const Json>(default_settings());
    }
}

Json SettingsService::get_settings_sync() { return *read_merged("Error loading settings: "); }
std::shared_ptr<const Json> SettingsService::get_settings_snapshot_sync() { return read_merged("Error loading settings: "); }
Json SettingsService::get_raw_settings_sync() { return *read_merged("Error loading raw settings: "); }

std::string SettingsService::get_proxy_config_sync() {
    const Json settings = get_settings_sync();
    const auto it = settings.find("proxy");
    return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json SettingsService::get_enabled_knowledge_ids_sync() {
    const Json settings = get_settings_sync();
    const auto it = settings.find("enabled_knowledge");
    return it != settings.end() && !it->is_null() ? *it : Json::array();
}

Json SettingsService::get_enabled_knowledge_data_sync() {
    const Json settings = get_settings_sync();
    const auto it = settings.find("enabled_knowledge_data");
    return it != settings.end() && !it->is_null() ? *it : Json::array();
}

Json SettingsService::update_settings_sync(const Json& data) {
    std::lock_guard lock(update_mutex_);
    try {
        if (!data.is_object()) {
            throw std::runtime_error("settings update must be a JSON object");
        }
        Json current = default_settings();
        bool keep_current_file = false;
        try {
            if (const auto text = file_io::read_file(settings_path_)) {
                current = _parse_settings_text(*text);
            }
        } catch (const std::exception& e) {
            log::error(std::string("Error reading existing settings: ") + e.what());
            current = default_settings();
            keep_current_file = exists_settings_sync();
        }
        if (keep_current_file) {
            // The update starts from the defaults, so what the file held (media folder, knowledge
            // entries) would be gone without a trace.
            const auto backup = _keep_unreadable_file(settings_path_);
            log::error("Kept the unreadable settings file as " + backup.string());
        }
        merge_settings_one_level(current, data);
        forget_cached();
        file_io::write_file_atomically(settings_path_, format_settings_file(current));
        forget_cached();
        return Json{{"status", "success"}, {"message", "Settings updated successfully"}};
    } catch (const std::exception& e) {
        log::error(std::string("Error updating settings: ") + e.what());
        return Json{{"status", "error"}, {"message", e.what()}};
    }
}

Json SettingsService::update_enabled_knowledge_sync(const Json& ids) { return update_settings_sync(Json{{"enabled_knowledge", ids}}); }

Json SettingsService::update_enabled_knowledge_data_sync(const Json& entries) {
    Json ids = Json::array();
    if (entries.is_array()) {
        for (const auto& entry : entries) {
            if (entry.is_object()) {
                const auto id = entry.find("id");
                if (id != entry.end() && !id->is_null() && !(id->is_string() && id->get_ref<const std::string&>().empty())) {
                    ids.push_back(*id);
                }
            }
        }
    }
    return update_settings_sync(Json{{"enabled_knowledge", ids}, {"enabled_knowledge_data", entries}});
}

AssetsDirState SettingsService::get_assets_dir_state_sync() {
    AssetsDirState state{get_assets_dir(*this).string()};
    const Json settings = get_settings_sync();
    const auto it = settings.find("my_assets_dir_path");
    state.is_default = it == settings.end() || !it->is_string() || text::trim(it->get_ref<const std::string&>()).empty();
    return state;
}

AssetsDirUpdate SettingsService::update_assets_dir_path_sync(const std::string& path) {
    AssetsDirUpdate update;
    std::string normalised;
    if (!path.empty()) {
        const auto dir = expand_user_path(path);
        file_io::create_private_directories(dir);
        normalised = dir.string();
    }
    const Json outcome = update_settings_sync(Json{{"my_assets_dir_path", normalised}});
    if (outcome.value("status", "") != "success") {
        update.failure = outcome.value("message", "");
        if (update.failure.empty()) {
            update.failure = "Failed to update settings";
        }
        return update;
    }
    update.stored = true;
    update.state = {get_assets_dir(*this).string(), normalised.empty()};
    return update;
}

boost::asio::awaitable<bool> SettingsService::exists_settings() {
    co_return co_await loop::run_blocking(pool_, [this] { return exists_settings_sync(); });
}

boost::asio::awaitable<Json> SettingsService::get_settings() {
    co_return co_await loop::run_blocking(pool_, [this] { return get_settings_sync(); });
}

boost::asio::awaitable<Json> SettingsService::update_settings(Json data) {
    co_return co_await loop::run_blocking(pool_, [&] { return update_settings_sync(data); });
}

boost::asio::awaitable<std::string> SettingsService::get_proxy_config() {
    co_return co_await loop::run_blocking(pool_, [this] { return get_proxy_config_sync(); });
}

boost::asio::awaitable<ProxyStatus> SettingsService::get_proxy_status() {
    co_return co_await loop::run_blocking(pool_, [this] { return proxy_status(get_settings_sync()); });
}

boost::asio::awaitable<Json> SettingsService::update_proxy(std::string value) {
    co_return co_await loop::run_blocking(pool_, [&] { return update_settings_sync(Json{{"proxy", value}}); });
}

boost::asio::awaitable<AssetsDirState> SettingsService::get_assets_dir_state() {
    co_return co_await loop::run_blocking(pool_, [this] { return get_assets_dir_state_sync(); });
}

boost::asio::awaitable<AssetsDirUpdate> SettingsService::update_assets_dir_path(std::string path) {
    co_return co_await loop::run_blocking(pool_, [&] { return update_assets_dir_path_sync(path); });
}

}  // namespace vellorin::services
