#pragma once
// File helpers for the files that hold keys: replaced atomically and owner-only, so a crash or a
// full disk mid-write never leaves a half-written config behind and other users cannot read them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellorin::services::file_io {

// Writes `content` to a temporary file in the same directory (mode 0600), flushes it to disk and
// renames it over `path`. Creates the directory first. Throws std::system_error on failure, in
// which case `path` is unchanged.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// The same inside the open folder `dir_fd` (whose path is `dir`, used in messages): the file
// `name` of that folder is replaced by a new one with permission bits `mode`. The rename replaces
// a link named `name` rather than writing through it.
void write_file_atomically_at(int dir_fd, const std::filesystem::path& dir, const std::string& name, std::string_view content,
                              unsigned mode);

// Creates `dir` and its missing parents owner-only (0700); folders that exist are left as they
// are. Throws std::system_error on failure.
void create_private_directories(const std::filesystem::path& dir);

// Removes the temporary files an interrupted write_file_atomically of `path` left beside it.
void remove_stale_temporaries(const std::filesystem::path& path);

// The whole file; std::nullopt when it does not exist. Throws std::system_error on other failures.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Like read_file for paths from requests: the open never waits (a FIFO or a device would hold the
// thread forever), a link at the last step is not followed, and anything but a regular file is
// refused with std::system_error (EISDIR for a folder, ENOTSUP for other kinds, ELOOP for a link).
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// A regular file of our own (a spooled upload, say) mapped read-only, without copying it out of
// the page cache; the mapping lasts as long as the returned pointer or a copy of it. Nothing may
// shorten the file meanwhile. std::nullopt when it does not exist; throws std::system_error on
// other failures.
std::optional<std::shared_ptr<const std::string_view>> map_file(const std::filesystem::path& path);

}  // namespace vellorin::services::file_io
