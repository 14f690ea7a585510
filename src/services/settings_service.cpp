#include "services/settings_service.h"

#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "services/file_io.h"

#include <system_error>

namespace vellorin::services {

namespace {

// The parser's message ends with the token it was reading, which may be part of a stored key.
std::string _safe_parse_message(const std::exception& e) {
    std::string what = e.what();
    if (const auto cut = what.find("; last read"); cut != std::string::npos) {
        what.erase(cut);
    }
    return what;
}

Json _parse_settings_text(const std::string& text) {
    try {
        Json parsed = Json::parse(text);
        if (!parsed.is_object()) {
            throw std::runtime_error("settings file does not hold a JSON object");
        }
        return parsed;
    } catch (const Json::parse_error& e) {
        throw std::runtime_error(_safe_parse_message(e));
    }
}

}  // namespace

Json default_settings() {
    return Json{{"proxy", "system"},
                {"enabled_knowledge", Json::array()},
                {"enabled_knowledge_data", Json::array()},
                {"my_assets_dir_path", ""},
                {"content_update",
                 Json{{"manifest_url", ""}, {"channel", "stable"}, {"allowed_hosts", Json::array()}, {"require_signature", false},
                      {"public_key_pem", ""}}}};
}

std::string format_settings_file(const Json& settings) {
    return settings.dump(2, ' ', true, Json::error_handler_t::replace);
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

SettingsService::SettingsService(std::filesystem::path settings_path, std::filesystem::path files_dir, boost::asio::thread_pool& pool)
    : settings_path_(std::move(settings_path)), files_dir_(std::move(files_dir)), pool_(pool) {
    get_settings_sync();
}

bool SettingsService::exists_settings_sync() const {
    std::error_code ec;
    return std::filesystem::exists(settings_path_, ec);
}

void SettingsService::create_default_settings_sync() {
    try {
        file_io::write_file_atomically(settings_path_, format_settings_file(default_settings()));
    } catch (const std::exception& e) {
        log::error(std::string("Error creating default settings: ") + e.what());
    }
}

Json SettingsService::read_merged(const char* failure_prefix) {
    try {
        if (!exists_settings_sync()) {
            create_default_settings_sync();
        }
        const auto text = file_io::read_file(settings_path_);
        if (!text) {
            throw std::runtime_error("settings file " + settings_path_.string() + " is missing");
        }
        Json merged = default_settings();
        merge_settings_one_level(merged, _parse_settings_text(*text));
        return merged;
    } catch (const std::exception& e) {
        log::error(std::string(failure_prefix) + e.what());
        return default_settings();
    }
}

Json SettingsService::get_settings_sync() { return read_merged("Error loading settings: "); }
Json SettingsService::get_raw_settings_sync() { return read_merged("Error loading raw settings: "); }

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
        try {
            if (const auto text = file_io::read_file(settings_path_)) {
                current = _parse_settings_text(*text);
            }
        } catch (const std::exception& e) {
            // The unreadable file is replaced only by this update's successful write below.
            log::error(std::string("Error reading existing settings: ") + e.what());
            current = default_settings();
        }
        merge_settings_one_level(current, data);
        file_io::write_file_atomically(settings_path_, format_settings_file(current));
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

boost::asio::awaitable<bool> SettingsService::exists_settings() {
    co_return co_await loop::run_blocking(pool_, [this] { return exists_settings_sync(); });
}

boost::asio::awaitable<Json> SettingsService::get_settings() {
    co_return co_await loop::run_blocking(pool_, [this] { return get_settings_sync(); });
}

boost::asio::awaitable<Json> SettingsService::update_settings(Json data) {
    co_return co_await loop::run_blocking(pool_, [&] { return update_settings_sync(data); });
}

}  // namespace vellorin::services
