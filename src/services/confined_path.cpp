#include "services/confined_path.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vellorin::services {

namespace fs = std::filesystem;

namespace {

// The kernel's own bound on links followed while resolving one path (Linux MAXSYMLINKS).
constexpr int MAX_LINKS = 40;

[[noreturn]] void _unresolvable(const std::string& path, int err) {
    throw PathRefused(PathRefused::Reason::unresolvable,
                      "cannot resolve " + path + ": " + std::error_code(err, std::generic_category()).message());
}

void _push_components_front(std::deque<std::string>& pending, std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
        if (end > start) {
            parts.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::string _read_link(const fs::path& link, const std::string& original) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) {
        _unresolvable(original, errno);
    }
    if (static_cast<std::size_t>(n) >= target.size()) {
        _unresolvable(original, ENAMETOOLONG);
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

}  // namespace

void refuse_nul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        throw PathRefused(PathRefused::Reason::nul_byte, "Path contains a NUL byte");
    }
}

fs::path resolve_path(std::string_view path_text) {
    refuse_nul(path_text);
    const std::string original(path_text);
    std::deque<std::string> pending;
    _push_components_front(pending, path_text);
    if (path_text.empty() || path_text.front() != '/') {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (ec) {
            _unresolvable(original, ec.value());
        }
        _push_components_front(pending, cwd.string());
    }

    fs::path resolved = "/";
    int links = 0;
    // Below a missing component nothing exists, so the rest are plain names; ".." may still
    // climb back into folders that exist.
    int missing_depth = 0;
    bool at_non_folder = false;
    while (!pending.empty()) {
        const std::string comp = std::move(pending.front());
        pending.pop_front();
        if (at_non_folder) {
            _unresolvable(original, ENOTDIR);
        }
        if (comp == ".") {
            continue;
        }
        if (comp == "..") {
            resolved = resolved.parent_path();
            missing_depth = missing_depth > 0 ? missing_depth - 1 : 0;
            continue;
        }
        if (comp.size() > NAME_MAX) {
            _unresolvable(original, ENAMETOOLONG);
        }
        const fs::path candidate = resolved / comp;
        if (missing_depth > 0) {
            resolved = candidate;
            ++missing_depth;
            continue;
        }
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                _unresolvable(original, errno);
            }
            resolved = candidate;
            missing_depth = 1;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > MAX_LINKS) {
                _unresolvable(original, ELOOP);
            }
            const std::string target = _read_link(candidate, original);
            if (!target.empty() && target.front() == '/') {
                resolved = "/";
            }
            _push_components_front(pending, target);
            continue;
        }
        at_non_folder = !S_ISDIR(st.st_mode);
        resolved = candidate;
    }
    return resolved;
}

bool is_within(const fs::path& root, const fs::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (c == candidate.end() || *r != *c) {
            return false;
        }
    }
    return true;
}

fs::path resolve_within(const fs::path& root, std::string_view path) {
    refuse_nul(path);
    const fs::path real_root = resolve_path(root.string());
    const bool absolute = !path.empty() && path.front() == '/';
    const fs::path resolved = resolve_path(absolute ? std::string(path) : (real_root / std::string(path)).string());
    if (!is_within(real_root, resolved)) {
        throw PathRefused(PathRefused::Reason::outside, "Path is outside its root: " + std::string(path));
    }
    return resolved;
}

int open_resolved_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "open folder " + dir.string());
    }
#if defined(__linux__)
    // O_NOFOLLOW covers only the last step; the descriptor's own path tells where it really is.
    std::string real(PATH_MAX, '\0');
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), real.data(), real.size());
    if (n > 0 && static_cast<std::size_t>(n) < real.size()) {
        real.resize(static_cast<std::size_t>(n));
        if (fs::path(real) != dir) {
            ::close(fd);
            throw PathRefused(PathRefused::Reason::outside, "folder moved while in use: " + dir.string());
        }
    }
#endif
    return fd;
}

}  // namespace vellorin::services
