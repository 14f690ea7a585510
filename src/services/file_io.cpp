#include "services/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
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

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    create_private_directories(dir);
    std::random_device rd;
    const auto tmp = dir / (_temporary_prefix(path) + std::to_string(rd()));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        _throw_errno("create " + tmp.string());
    }
    try {
        // The mode of open() is masked by the umask; owner-only must hold whatever it is.
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
            _throw_errno("chmod " + tmp.string());
        }
        _write_all(fd, content, tmp.string());
        if (::fsync(fd) != 0) {
            _throw_errno("fsync " + tmp.string());
        }
        if (::close(fd) != 0) {
            ::unlink(tmp.c_str());
            _throw_errno("close " + tmp.string());
        }
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        _throw_errno("rename to " + path.string());
    }
    // Make the rename itself durable.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        _throw_errno("open " + path.string());
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int saved = errno;
            ::close(fd);
            errno = saved;
            _throw_errno("read " + path.string());
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace vellorin::services::file_io
