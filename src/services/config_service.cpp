#include "services/config_service.h"

#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/toml/toml_codec.h"
#include "services/file_io.h"
#include "services/text_util.h"

#include <cstdlib>

namespace vellorin::services {

namespace {

std::string _text_field(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        return {};
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::filesystem::path _env_path(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::filesystem::path(v) : std::filesystem::path();
}

}  // namespace

DataPaths make_data_paths(const std::filesystem::path& user_data_dir) {
    DataPaths p;
    p.user_data_dir = user_data_dir;
    p.files_dir = user_data_dir / "files";
    p.config_path = user_data_dir / "config.toml";
    p.settings_path = user_data_dir / "settings.json";
    p.db_path = user_data_dir / "vellorin.db";
    p.workspace_root = user_data_dir / "workspace";
    return p;
}

DataPaths resolve_data_paths(const std::filesystem::path& install_root) {
    auto user_data = _env_path("USER_DATA_DIR");
    if (user_data.empty()) {
        user_data = install_root / "user_data";
    }
    DataPaths p = make_data_paths(std::filesystem::absolute(user_data));
    if (auto c = _env_path("CONFIG_PATH"); !c.empty()) {
        p.config_path = std::filesystem::absolute(c);
    }
    if (auto s = _env_path("SETTINGS_PATH"); !s.empty()) {
        p.settings_path = std::filesystem::absolute(s);
    }
    return p;
}

ConfigService::ConfigService(std::filesystem::path config_path, boost::asio::thread_pool& pool, std::string grsai_base_url)
    : config_path_(std::move(config_path)), pool_(pool), defaults_(models::make_default_config(grsai_base_url)), config_(defaults_) {}

bool ConfigService::exists_config() const {
    std::error_code ec;
    return std::filesystem::exists(config_path_, ec);
}

// Runs on the pool: file work only, no in-memory state.
ConfigService::Loaded ConfigService::read_file() const {
    Loaded loaded;
    try {
        if (config_path_.has_parent_path()) {
            std::filesystem::create_directories(config_path_.parent_path());
        }
        auto text = file_io::read_file(config_path_);
        if (!text) {
            log::info("Config file not found at " + config_path_.string() + ", creating default configuration");
            write_config(defaults_);
            log::info("Default config file created at " + config_path_.string());
            return loaded;
        }
        loaded.existed = true;
        loaded.document = toml_codec::parse(*text);
    } catch (const std::exception& e) {
        loaded.error = e.what();
    }
    return loaded;
}

void ConfigService::apply_loaded(const Loaded& loaded) {
    if (!loaded.error.empty()) {
        // The file stays as it is: only a successful save replaces it.
        log::error("Error loading config: " + loaded.error);
        return;
    }
    if (!loaded.existed) {
        return;
    }
    try {
        for (const auto& [key, file_section] : loaded.document.items()) {
            if (!file_section.is_object()) {
                throw std::runtime_error("section " + key + " is not a table");
            }
            Json section = file_section;
            if (!models::is_default_provider(key)) {
                section["is_custom"] = true;
            }
            Json models = Json::object();
            if (const auto d = defaults_.find(key); d != defaults_.end() && d->contains("models")) {
                models = (*d)["models"];
            }
            if (const auto m = file_section.find("models"); m != file_section.end() && m->is_object()) {
                for (const auto& [name, entry] : m->items()) {
                    if (entry.is_object() && entry.value("type", Json()) == "text" && !models.contains(name)) {
                        Json custom = entry;
                        custom["is_custom"] = true;
                        models[name] = std::move(custom);
                    }
                }
            }
            section["models"] = std::move(models);
            config_[key] = std::move(section);
        }
    } catch (const std::exception& e) {
        log::error(std::string("Error loading config: ") + e.what());
    }
}

void ConfigService::initialize_sync() { apply_loaded(read_file()); }

boost::asio::awaitable<void> ConfigService::initialize() {
    const Loaded loaded = co_await loop::run_blocking(pool_, [this] { return read_file(); });
    apply_loaded(loaded);
}

Json ConfigService::trimmed_copy(Json data) {
    if (!data.is_object()) {
        throw std::runtime_error("configuration must be an object");
    }
    for (auto& [key, section] : data.items()) {
        if (!section.is_object()) {
            continue;
        }
        for (const char* field : {"url", "api_key", "local_start_url"}) {
            if (auto it = section.find(field); it != section.end() && it->is_string()) {
                *it = std::string(trim_blanks(it->get_ref<const std::string&>()));
            }
        }
    }
    return data;
}

void ConfigService::write_config(const Json& config) const { file_io::write_file_atomically(config_path_, toml_codec::write(config)); }

Json ConfigService::update_config_sync(Json data) {
    try {
        Json copy = trimmed_copy(std::move(data));
        write_config(copy);
        config_ = std::move(copy);
        return Json{{"status", "success"}, {"message", "配置保存成功"}};
    } catch (const std::exception& e) {
        log::error(std::string("Error updating config: ") + e.what());
        return Json{{"status", "error"}, {"message", e.what()}};
    }
}

boost::asio::awaitable<Json> ConfigService::update_config(Json data) {
    Json copy;
    try {
        copy = trimmed_copy(std::move(data));
    } catch (const std::exception& e) {
        log::error(std::string("Error updating config: ") + e.what());
        co_return Json{{"status", "error"}, {"message", e.what()}};
    }
    const std::uint64_t save = ++next_save_;
    std::string error = co_await loop::run_blocking(pool_, [&]() -> std::string {
        try {
            std::lock_guard lock(write_mutex_);
            if (save < last_written_) {
                return {};  // a newer save is already in the file; this one is superseded
            }
            write_config(copy);
            last_written_ = save;
            return {};
        } catch (const std::exception& e) {
            return e.what();
        }
    });
    if (!error.empty()) {
        log::error("Error updating config: " + error);
        co_return Json{{"status", "error"}, {"message", error}};
    }
    // Replaced in one step on the loop: readers see the old or the new configuration.
    if (save > last_applied_) {
        config_ = std::move(copy);
        last_applied_ = save;
    }
    co_return Json{{"status", "success"}, {"message", "配置保存成功"}};
}

Json ConfigService::require_text_model_config(const Json& text_model) const {
    Json normalised = text_model.is_object() ? text_model : Json::object();
    const std::string provider = lower_ascii(std::string(trim_blanks(_text_field(normalised, "provider"))));
    const std::string model(trim_blanks(_text_field(normalised, "model")));
    const std::string url(trim_blanks(_text_field(normalised, "url")));
    normalised["provider"] = provider;
    normalised["model"] = model;
    normalised["url"] = url;

    const std::string name = models::provider_display_name(provider);
    if (provider.empty() && model.empty() && url.empty()) {
        throw TextModelConfigError("text_model_missing", "还没有选择文本模型，请先选择一个模型后再试");
    }
    if (provider.empty()) {
        throw TextModelConfigError("provider_missing", "当前文本模型缺少服务商信息，请重新选择模型后再试");
    }
    if (model.empty()) {
        throw TextModelConfigError("model_missing", "当前文本模型缺少模型名称，请重新选择模型后再试");
    }
    if (url.empty()) {
        throw TextModelConfigError("provider_url_missing", "还没有配置 " + name + " 的 API 地址，请前往设置页面填写后再试");
    }
    if (provider != "ollama") {
        std::string key;
        if (const auto section = config_.find(provider); section != config_.end() && section->is_object()) {
            const auto k = section->find("api_key");
            if (k != section->end() && k->is_string()) {
                key = std::string(trim_blanks(k->get_ref<const std::string&>()));
            }
        }
        if (key.empty()) {
            throw TextModelConfigError("provider_api_key_missing", "还没有配置 " + name + " 的 API 密钥，请前往设置页面填写后再试");
        }
    }
    return normalised;
}

}  // namespace vellorin::services
