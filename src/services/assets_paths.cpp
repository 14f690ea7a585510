#include "services/assets_paths.h"

#include "platform/text/text.h"
#include "services/file_io.h"
#include "services/settings_service.h"

#include <algorithm>
#include <cstdlib>

namespace vellorin::services {

namespace {

std::string _configured_dir(SettingsService& settings) {
    const auto s = settings.get_settings_snapshot_sync();
    const auto it = s->find("my_assets_dir_path");
    if (it == s->end() || !it->is_string()) {
        return {};
    }
    return std::string(text::trim(it->get_ref<const std::string&>()));
}

std::filesystem::path _effective_dir(SettingsService& settings) {
    const std::string configured = _configured_dir(settings);
    return configured.empty() ? settings.files_dir() : expand_user_path(configured);
}

}  // namespace

bool is_plain_file_name(std::string_view filename) {
    return !filename.empty() && filename != "." && filename != ".." && filename.find_first_of("/\\") == std::string_view::npos &&
           filename.find('\0') == std::string_view::npos;
}

std::filesystem::path expand_user_path(std::string_view path) {
    std::string text(path);
    if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
        const char* home = std::getenv("HOME");
        text = std::string(home ? home : "") + text.substr(1);
    }
    return std::filesystem::absolute(text).lexically_normal();
}

std::filesystem::path get_assets_dir(SettingsService& settings) {
    const auto dir = _effective_dir(settings);
    file_io::create_private_directories(dir);
    return dir;
}

std::vector<std::filesystem::path> get_assets_read_dirs(SettingsService& settings) {
    std::vector<std::filesystem::path> dirs;
    // Nothing is found in a folder that does not exist, so a lookup creates none.
    for (const auto& d : {_effective_dir(settings), settings.files_dir()}) {
        if (!d.empty() && std::find(dirs.begin(), dirs.end(), d) == dirs.end()) {
            dirs.push_back(d);
        }
    }
    return dirs;
}

std::optional<std::filesystem::path> find_asset_file(SettingsService& settings, std::string_view filename) {
    if (!is_plain_file_name(filename)) {
        return std::nullopt;
    }
    for (const auto& dir : get_assets_read_dirs(settings)) {
        auto candidate = dir / std::string(filename);
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec)) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace vellorin::services
