#include "services/config_service.h"

#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/text/text.h"
#include "platform/toml/toml_codec.h"
#include "services/file_io.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace vellorin::services {

namespace {

std::string _text_field(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        return {};
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// A place in the configuration for messages: "qwen.models.x", "grsai.list[2]".
std::string _child_path(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// `value` as the TOML writer leaves it: nulls dropped at every level (TOML has none).
Json _without_nulls(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [k, v] : value.items()) {
            if (!v.is_null()) {
                out[k] = _without_nulls(v);
            }
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) {
            if (!v.is_null()) {
                out.push_back(_without_nulls(v));
            }
        }
        return out;
    }
    return value;
}

// Values the TOML reader refuses or would read back as something else; the first one found, by
// place. Nesting is already bounded by the JSON bound of every body, which is below the reader's.
std::optional<std::string> _unstorable_value(const Json& value, const std::string& path) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return "the integer at " + path + " does not fit in 64 bits";
    }
    if (value.is_object()) {
        for (const auto& [k, v] : value.items()) {
            if (auto bad = _unstorable_value(v, _child_path(path, k))) {
                return bad;
            }
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto bad = _unstorable_value(value[i], path + "[" + std::to_string(i) + "]")) {
                return bad;
            }
        }
    }
    return std::nullopt;
}

// The first place where `read` differs from `saved`. A table's key order is not compared: the
// writer puts plain values before sub-tables, as TOML requires.
std::optional<std::string> _first_difference(const Json& saved, const Json& read, const std::string& path) {
    const std::string where = path.empty() ? "the top level" : path;
    if (saved.is_object() != read.is_object() || saved.is_array() != read.is_array()) {
        return where;
    }
    if (saved.is_object()) {
        if (saved.size() != read.size()) {
            return where;
        }
        for (const auto& [k, v] : saved.items()) {
            const auto it = read.find(k);
            if (it == read.end()) {
                return _child_path(path, k);
            }
            if (auto d = _first_difference(v, *it, _child_path(path, k))) {
                return d;
            }
        }
        return std::nullopt;
    }
    if (saved.is_array()) {
        if (saved.size() != read.size()) {
            return where;
        }
        for (std::size_t i = 0; i < saved.size(); ++i) {
            if (auto d = _first_difference(saved[i], read[i], path + "[" + std::to_string(i) + "]")) {
                return d;
            }
        }
        return std::nullopt;
    }
    // Integers and floats stay apart: 1 and 1.0 compare equal in the JSON library.
    if (saved.is_number_float() != read.is_number_float() || saved != read) {
        return where;
    }
    return std::nullopt;
}

[[noreturn]] void _refuse(const std::string& reason) { throw ConfigNotStorable("Configuration cannot be stored: " + reason); }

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

std::vector<std::string> ConfigService::configured_api_keys() const {
    std::vector<std::string> keys;
    for (const auto& [provider, section] : config_.items()) {
        if (!section.is_object()) {
            continue;
        }
        if (const auto k = section.find("api_key"); k != section.end() && k->is_string()) {
            if (const auto key = text::trim(k->get_ref<const std::string&>()); !key.empty()) {
                keys.emplace_back(key);
            }
        }
    }
    return keys;
}

bool ConfigService::exists_config() const {
    std::error_code ec;
    return std::filesystem::exists(config_path_, ec);
}

// Runs on the pool: file work only, no in-memory state.
ConfigService::Loaded ConfigService::read_file() const {
    Loaded loaded;
    try {
        if (config_path_.has_parent_path()) {
            file_io::create_private_directories(config_path_.parent_path());
        }
        file_io::remove_stale_temporaries(config_path_);
        auto text = file_io::read_file(config_path_);
        if (!text) {
            log::info("Config file not found at " + config_path_.string() + ", creating default configuration");
            write_config(defaults_);
            log::info("Default config file created at " + config_path_.string());
            return loaded;
        }
        loaded.existed = true;
        try {
            loaded.document = toml_codec::parse(*text);
        } catch (const toml_codec::ParseError& e) {
            // One bad table must not cost every provider and key: read the tables one by one.
            loaded.errors.push_back(e.what());
            auto partial = toml_codec::parse_tables(*text);
            loaded.document = std::move(partial.document);
            loaded.errors.insert(loaded.errors.end(), partial.errors.begin(), partial.errors.end());
        }
    } catch (const std::exception& e) {
        loaded.existed = false;
        loaded.errors.push_back(e.what());
    }
    return loaded;
}

void ConfigService::apply_loaded(const Loaded& loaded) {
    // The file stays as it is whatever failed: only a successful save replaces it.
    for (const auto& error : loaded.errors) {
        log::error("Error loading config: " + error);
    }
    if (!loaded.existed) {
        return;
    }
    try {
        for (const auto& [key, file_section] : loaded.document.items()) {
            if (!file_section.is_object()) {
                log::error("Error loading config: section " + key + " is not a table; the other sections are kept");
                continue;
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
                *it = std::string(text::trim(it->get_ref<const std::string&>()));
            }
        }
    }
    return data;
}

std::string ConfigService::storable_text(const Json& config) {
    for (const auto& [key, section] : config.items()) {
        // The loader reads provider sections only; a plain value at the top would be dropped.
        if (!section.is_null() && !section.is_object()) {
            _refuse("\"" + key + "\" is not a provider section (an object)");
        }
    }
    if (auto bad = _unstorable_value(config, "")) {
        _refuse(*bad);
    }
    std::string text = toml_codec::write(config);
    Json read;
    try {
        read = toml_codec::parse(text);
    } catch (const toml_codec::ParseError&) {
        // The reader's own text may quote the value, which may be a key.
        _refuse("the written file would not read back");
    }
    if (auto d = _first_difference(_without_nulls(config), read, "")) {
        _refuse("the value at " + *d + " would read back differently");
    }
    return text;
}

void ConfigService::check_storable(const Json& data) const { storable_text(trimmed_copy(data)); }

void ConfigService::write_config(const Json& config) const { file_io::write_file_atomically(config_path_, storable_text(config)); }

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
    const std::string provider = text::ascii_lower(text::trim(_text_field(normalised, "provider")));
    const std::string model(text::trim(_text_field(normalised, "model")));
    const std::string url(text::trim(_text_field(normalised, "url")));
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
                key = std::string(text::trim(k->get_ref<const std::string&>()));
            }
        }
        if (key.empty()) {
            throw TextModelConfigError("provider_api_key_missing", "还没有配置 " + name + " 的 API 密钥，请前往设置页面填写后再试");
        }
    }
    return normalised;
}

}  // namespace vellorin::services
