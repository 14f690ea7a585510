#pragma once
// File helpers for the files that hold keys: replaced atomically and owner-only, so a crash or a
// full disk mid-write never leaves a half-written config behind and other users cannot read them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellorin::services::file_io {

// Writes `content` to a temporary file in the same directory (mode 0600), flushes it to disk and
// renames it over `path`. Creates the directory first. Throws std::system_error on failure, in
// which case `path` is unchanged.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Creates `dir` and its missing parents owner-only (0700); folders that exist are left as they
// are. Throws std::system_error on failure.
void create_private_directories(const std::filesystem::path& dir);

// Removes the temporary files an interrupted write_file_atomically of `path` left beside it.
void remove_stale_temporaries(const std::filesystem::path& path);

// The whole file; std::nullopt when it does not exist. Throws std::system_error on other failures.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace vellorin::services::file_io
