#pragma once
// A regular file opened once by the code that checked it, and served from that descriptor: what
// was checked is what goes out, even when the name is replaced or moved in the meantime.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vellorin::http {

class OpenedFile {
public:
    // How the last step of the path is taken.
    enum class LastLink { follow, refuse };

    // `path` opened for reading and checked to be a regular file. The open never waits (a FIFO
    // would hold the loop), and with LastLink::refuse a link at the last step fails with ELOOP.
    // nullptr with `*error` set to the errno (EISDIR or ENOTSUP for what is not a regular file).
    static std::shared_ptr<const OpenedFile> open(const char* path, LastLink last_link, int* error = nullptr);
    static std::shared_ptr<const OpenedFile> open(const std::filesystem::path& path, LastLink last_link, int* error = nullptr) {
        return open(path.c_str(), last_link, error);
    }

    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    std::time_t mtime() const { return mtime_; }

    // `length` bytes from offset `first`; nullopt when the file ends sooner or cannot be read.
    // Blocking.
    std::optional<std::string> read_at(std::uint64_t first, std::uint64_t length) const;

private:
    OpenedFile(int fd, std::uint64_t size, std::time_t mtime) : fd_(fd), size_(size), mtime_(mtime) {}

    int fd_;
    std::uint64_t size_;
    std::time_t mtime_;
};

}  // namespace vellorin::http
