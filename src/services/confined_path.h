#pragma once
// Paths from requests that must stay below a root (workspace documents, UI files). Resolution
// follows every symbolic link, the last one included, the way the kernel would when the path is
// opened; a tail that does not exist yet is kept as plain names. Text normalisation is never a
// fallback: a path the kernel could not resolve is refused, not guessed at.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellorin::services {

struct PathRefused : std::runtime_error {
    enum class Reason {
        nul_byte,      // a NUL would cut the path short in every system call
        outside,       // resolves outside the root
        unresolvable,  // a component too long, a link loop, a file used as a folder, no permission
    };
    Reason reason;
    PathRefused(Reason r, const std::string& what) : std::runtime_error(what), reason(r) {}
};

// Throws PathRefused with Reason::nul_byte when `text` holds a NUL.
void refuse_nul(std::string_view text);

// The symlink-free absolute form of `path` (relative ones are taken from the working directory);
// a missing tail is kept as names. Throws PathRefused (nul_byte, unresolvable).
std::filesystem::path resolve_path(std::string_view path);

// `path` resolved against `root` (an absolute path is taken as it is) and checked to be `root`
// itself or below it; `root` is resolved the same way. Throws PathRefused.
std::filesystem::path resolve_within(const std::filesystem::path& root, std::string_view path);

// True when `candidate` is `root` or below it, comparing whole components of resolved paths.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& candidate);

// A descriptor of the folder `dir` (already resolved), opened without following a link at its
// last step and checked to still be `dir`: a folder swapped for a link after resolution is
// caught here. The caller closes it. Throws std::system_error, or PathRefused (outside).
int open_resolved_dir(const std::filesystem::path& dir);

}  // namespace vellorin::services
