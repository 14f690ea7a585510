#pragma once
// Tells that a file may have changed from the kernel's change notices for its folder (inotify),
// without looking the path up: a cache of the file's contents can then be trusted on every request
// for the price of one read of pending notices instead of a stat of the whole path.
//
// Notices are complete only for what happens through this machine's kernel inside the folder, so
// they are used only where that is all there is: a folder on a local file system, and a file that
// is no link (its target would change elsewhere, unseen). Anything else answers `usable() == false`
// and the caller looks at the file itself.

#include <filesystem>
#include <string>

namespace vellorin::services {

class FileChangeNotices {
public:
    explicit FileChangeNotices(const std::filesystem::path& file);
    ~FileChangeNotices();
    FileChangeNotices(const FileChangeNotices&) = delete;
    FileChangeNotices& operator=(const FileChangeNotices&) = delete;

    // False when no notice can be trusted: notices unavailable, a remote or unknown file system,
    // or the folder itself removed or moved since (which ends its notices for good).
    bool usable() const { return fd_ >= 0; }
    // Reads every pending notice without waiting; true when one may concern the file, or when
    // notices were lost or ended (and `usable()` is then false).
    bool changed();
    // Whether the file, as it is now, is one whose changes the notices report: a regular file and
    // no link. Looks at the file.
    bool covers_file() const;

private:
    void close_notices();

    int fd_ = -1;
    std::string folder_;
    std::string name_;
};

}  // namespace vellorin::services
