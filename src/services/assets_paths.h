#pragma once
// Where stored media live: the user's chosen directory (setting `my_assets_dir_path`) or the
// default FILES_DIR, and the lookup of a stored file by its plain name across both. These check
// settings.json on every call (a stat while it is unchanged); they block briefly and may run on
// the loop.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vellorin::services {

class SettingsService;

// A leading "~" becomes the home directory; the result is absolute.
std::filesystem::path expand_user_path(std::string_view path);

// The effective media directory, created if missing. FILES_DIR when no path is configured or
// the settings cannot be read.
std::filesystem::path get_assets_dir(SettingsService& settings);

// A name that can only mean a file directly in a folder: not empty, not "." or "..", without a
// slash, backslash or NUL.
bool is_plain_file_name(std::string_view filename);

// The effective directory first, then FILES_DIR, without duplicates; neither is created.
std::vector<std::filesystem::path> get_assets_read_dirs(SettingsService& settings);

// The first existing path of `filename` in the read directories. Only a plain file name is looked
// up: one holding a slash or backslash, ".", ".." or the empty name is never found.
std::optional<std::filesystem::path> find_asset_file(SettingsService& settings, std::string_view filename);

}  // namespace vellorin::services
