#pragma once
// The provider configuration: defaults in memory from construction, `config.toml` merged in by
// `initialize()` at start-up, replaced as a whole by `update_config`. The in-memory configuration
// belongs to the event loop; file work runs on the blocking pool. Also fixes where the user data
// lives.

#include "models/config_model.h"
#include "platform/http/errors.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vellorin::services {

using Json = nlohmann::ordered_json;
using models::AppConfig;

// Where everything the server keeps lives.
struct DataPaths {
    std::filesystem::path user_data_dir;
    std::filesystem::path files_dir;       // FILES_DIR: default media directory
    std::filesystem::path config_path;     // config.toml
    std::filesystem::path settings_path;   // settings.json
    std::filesystem::path db_path;         // vellorin.db
    std::filesystem::path workspace_root;  // WORKSPACE_ROOT
};

// The layout below one user-data directory, without looking at the environment.
DataPaths make_data_paths(const std::filesystem::path& user_data_dir);

// USER_DATA_DIR (default: `user_data` in `install_root`), CONFIG_PATH and SETTINGS_PATH from the
// environment; a variable set to the empty text counts as unset. Relative paths are made absolute.
DataPaths resolve_data_paths(const std::filesystem::path& install_root);

// A client's text-model choice that cannot be used; `code` is one of text_model_missing,
// provider_missing, model_missing, provider_url_missing, provider_api_key_missing.
struct TextModelConfigError : http::BadRequest {
    TextModelConfigError(std::string code, const std::string& message) : http::BadRequest(message), code(std::move(code)) {}
    std::string code;
};

// A configuration that config.toml could not hold: it would not load back as saved.
struct ConfigNotStorable : http::BadRequest {
    using http::BadRequest::BadRequest;
};

class ConfigService {
public:
    ConfigService(std::filesystem::path config_path, boost::asio::thread_pool& pool,
                  std::string grsai_base_url = models::default_grsai_base_url());

    // Start-up load; logs its own failures and never throws.
    boost::asio::awaitable<void> initialize();
    void initialize_sync();

    // The current configuration; valid until the next update on the loop.
    const AppConfig& get_config() const { return config_; }

    // Throws ConfigNotStorable naming why `data`, as a save would store it, would not load back
    // identically at the next start. The reason names places in the configuration, never values.
    void check_storable(const Json& data) const;

    // {"status": "success", "message": "配置保存成功"} or {"status": "error", "message": ...}.
    // A configuration that check_storable refuses is not written and answers "error".
    boost::asio::awaitable<Json> update_config(Json data);
    Json update_config_sync(Json data);

    // Every non-blank api_key of the current configuration, for masking texts that may echo one.
    std::vector<std::string> configured_api_keys() const;

    bool exists_config() const;
    const std::filesystem::path& config_path() const { return config_path_; }

    // The normalised choice (provider lower-cased and trimmed, model and url trimmed, other fields
    // kept). Throws TextModelConfigError (400).
    Json require_text_model_config(const Json& text_model) const;

private:
    struct Loaded {
        bool existed = false;
        Json document;
        std::vector<std::string> errors;  // logged; what parsed of the file is still applied
    };
    Loaded read_file() const;
    void apply_loaded(const Loaded& loaded);
    static Json trimmed_copy(Json data);
    // The TOML text of a trimmed configuration, after the load-back check.
    static std::string storable_text(const Json& config);
    void write_config(const Json& config) const;

    std::filesystem::path config_path_;
    boost::asio::thread_pool& pool_;
    // Saves overlap on the pool; the newest one wins both in the file and in memory.
    std::mutex write_mutex_;
    std::uint64_t last_written_ = 0;  // guarded by write_mutex_
    std::uint64_t next_save_ = 0;     // loop only
    std::uint64_t last_applied_ = 0;  // loop only
    AppConfig defaults_;
    AppConfig config_;
};

}  // namespace vellorin::services
