#include "platform/http/opened_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vellorin::http {

std::shared_ptr<const OpenedFile> OpenedFile::open(const char* path, LastLink last_link, int* error) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (last_link == LastLink::refuse) {
        flags |= O_NOFOLLOW;
    }
    const int fd = ::open(path, flags);
    int failure = fd < 0 ? errno : 0;
    struct stat st {};
    if (fd >= 0) {
        if (::fstat(fd, &st) != 0) {
            failure = errno;
        } else if (!S_ISREG(st.st_mode)) {
            failure = S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP;
        }
        if (failure != 0) {
            ::close(fd);
        }
    }
    if (failure != 0) {
        if (error != nullptr) {
            *error = failure;
        }
        return nullptr;
    }
    return std::shared_ptr<const OpenedFile>(new OpenedFile(fd, static_cast<std::uint64_t>(st.st_size), st.st_mtime));
}

OpenedFile::~OpenedFile() { ::close(fd_); }

std::optional<std::string> OpenedFile::read_at(std::uint64_t first, std::uint64_t length) const {
    std::string bytes(length, '\0');
    std::uint64_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd_, bytes.data() + got, length - got, static_cast<off_t>(first + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        got += static_cast<std::uint64_t>(n);
    }
    return bytes;
}

}  // namespace vellorin::http
