#include "services/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vellorin::services::file_io {

namespace {

[[noreturn]] void _throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void _write_all(int fd, std::string_view content, const std::string& name) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            _throw_errno("write " + name);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string _temporary_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

}  // namespace

void create_private_directories(const std::filesystem::path& dir) {
    if (dir.empty()) {
        return;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) {
        return;
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        create_private_directories(dir.parent_path());
    }
    // mkdir's mode is masked by the umask, which can only take bits away from 0700.
    if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        _throw_errno("mkdir " + dir.string());
    }
}

void remove_stale_temporaries(const std::filesystem::path& path) {
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string prefix = _temporary_prefix(path);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0 && it->is_regular_file(ec)) {
            std::filesystem::remove(it->path(), ec);
        }
    }
}

void write_file_atomically_at(int dir_fd, const std::filesystem::path& dir, const std::string& name, std::string_view content,
                              unsigned mode) {
    std::random_device rd;
    const std::string tmp_name = _temporary_prefix(name) + std::to_string(rd());
    const std::string tmp = (dir / tmp_name).string();
    const int fd = ::openat(dir_fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        _throw_errno("create " + tmp);
    }
    try {
        // The mode of open() is masked by the umask; the requested bits must hold whatever it is.
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
            _throw_errno("chmod " + tmp);
        }
        _write_all(fd, content, tmp);
        if (::fsync(fd) != 0) {
            _throw_errno("fsync " + tmp);
        }
        if (::close(fd) != 0) {
            ::unlinkat(dir_fd, tmp_name.c_str(), 0);
            _throw_errno("close " + tmp);
        }
    } catch (...) {
        ::close(fd);
        ::unlinkat(dir_fd, tmp_name.c_str(), 0);
        throw;
    }
    if (::renameat(dir_fd, tmp_name.c_str(), dir_fd, name.c_str()) != 0) {
        const int saved = errno;
        ::unlinkat(dir_fd, tmp_name.c_str(), 0);
        errno = saved;
        _throw_errno("rename to " + (dir / name).string());
    }
    // Make the rename itself durable.
    ::fsync(dir_fd);
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    create_private_directories(dir);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        _throw_errno("open " + dir.string());
    }
    try {
        write_file_atomically_at(dfd, dir, path.filename().string(), content, S_IRUSR | S_IWUSR);
    } catch (...) {
        ::close(dfd);
        throw;
    }
    ::close(dfd);
}

namespace {

std::optional<std::string> _read_open(const std::filesystem::path& path, int flags, bool regular_only) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        _throw_errno("open " + path.string());
    }
    std::string out;
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            _throw_errno("stat " + path.string());
        }
        if (regular_only && !S_ISREG(st.st_mode)) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP;
            _throw_errno(path.string() + " is not a regular file");
        }
        // Read straight into a buffer of the file's size: growing it piece by piece would copy a
        // large upload several times over. The size is only a hint; a file that grows or shrinks
        // meanwhile is read to its end all the same.
        constexpr std::size_t STEP = 1 << 16;
        std::size_t used = 0;
        out.resize(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : STEP);
        for (;;) {
            if (used == out.size()) {
                out.resize(out.size() * 2);
            }
            const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                _throw_errno("read " + path.string());
            }
            if (n == 0) {
                break;
            }
            used += static_cast<std::size_t>(n);
        }
        out.resize(used);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return out;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) { return _read_open(path, O_RDONLY, false); }

std::optional<std::shared_ptr<const std::string_view>> map_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        _throw_errno("open " + path.string());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        _throw_errno("stat " + path.string());
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP;
        _throw_errno(path.string() + " is not a regular file");
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) {
        ::close(fd);
        return std::make_shared<const std::string_view>();
    }
    // The pages are there already for a file just written; populating maps them all at once.
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    const int e = errno;
    ::close(fd);
    if (at == MAP_FAILED) {
        errno = e;
        _throw_errno("map " + path.string());
    }
    return std::shared_ptr<const std::string_view>(new std::string_view(static_cast<const char*>(at), size),
                                                   [at, size](const std::string_view* v) {
                                                       ::munmap(at, size);
                                                       delete v;
                                                   });
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    return _read_open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, true);
}

}  // namespace vellorin::services::file_io
