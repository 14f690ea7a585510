#include "services/file_change_notices.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace vellorin::services {
namespace {

// File systems whose every change passes through this kernel, so inotify sees it. A network or
// FUSE file system can change underneath without a notice.
bool _local_file_system(const std::string& folder) {
    struct statfs st {};
    if (::statfs(folder.c_str(), &st) != 0) {
        return false;
    }
    constexpr unsigned long ZFS_MAGIC = 0x2fc12fc1;
    switch (static_cast<unsigned long>(st.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case ZFS_MAGIC: return true;
        default: return false;
    }
}

constexpr std::uint32_t WATCHED = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The folder went away or the kernel dropped notices: nothing after this can be trusted.
constexpr std::uint32_t ENDED = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;

}  // namespace

FileChangeNotices::FileChangeNotices(const std::filesystem::path& file)
    : folder_(file.parent_path().empty() ? std::string(".") : file.parent_path().string()), name_(file.filename().string()) {
    if (name_.empty() || !_local_file_system(folder_)) {
        return;
    }
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        return;
    }
    if (::inotify_add_watch(fd_, folder_.c_str(), WATCHED) < 0) {
        close_notices();
    }
}

FileChangeNotices::~FileChangeNotices() { close_notices(); }

void FileChangeNotices::close_notices() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool FileChangeNotices::changed() {
    if (fd_ < 0) {
        return true;
    }
    bool concerned = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return concerned;
        }
        if (n <= 0) {
            close_notices();
            return true;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buf + at, sizeof event);
            const char* name = buf + at + sizeof(inotify_event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if ((event.mask & ENDED) != 0) {
                close_notices();
                return true;
            }
            // The name is padded with NULs to the record's length.
            if (event.len > 0 && std::string_view(name, ::strnlen(name, event.len)) == name_) {
                concerned = true;
            }
        }
    }
}

bool FileChangeNotices::covers_file() const {
    struct stat st {};
    const std::string path = folder_ + "/" + name_;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vellorin::services
