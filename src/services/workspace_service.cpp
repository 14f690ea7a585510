#include "services/workspace_service.h"

#include "platform/log/log.h"
#include "platform/mime/mime.h"
#include "platform/text/text.h"
#include "services/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vellorin::services {

namespace fs = std::filesystem;

namespace {

struct KindRow {
    const char* kind;
    std::vector<std::string_view> extensions;
};

const KindRow KINDS[] = {
    {"image", {".bmp", ".gif", ".ico", ".jpg", ".png", ".svg", ".jpeg", ".tiff", ".webp"}},
    {"video", {".3gp", ".avi", ".flv", ".m4v", ".mkv", ".mov", ".mp4", ".wmv", ".webm"}},
    {"audio", {".aac", ".m4a", ".mp3", ".ogg", ".wav", ".wma", ".flac"}},
    {"document", {".doc", ".odt", ".pdf", ".rtf", ".txt", ".docx", ".pages"}},
    {"archive", {".7z", ".gz", ".xz", ".bz2", ".rar", ".tar", ".zip"}},
    {"code", {".c", ".go", ".js", ".py", ".rb", ".rs", ".cpp", ".css", ".php", ".html", ".java"}},
};

// Modification/change times as seconds with a fraction.
double _seconds(const struct timespec& ts) { return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9; }

// A path or name from a request: a NUL would cut it short in every system call, so what is
// checked and what is touched would differ.
void _refuse_nul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        throw http::BadRequest("Path contains a NUL byte");
    }
}

const std::string& _required_text(const Json& body, const char* key) {
    if (!body.is_object() || !body.contains(key)) {
        throw std::runtime_error(std::string("missing field: ") + key);
    }
    const Json& v = body.at(key);
    if (!v.is_string()) {
        throw std::runtime_error(std::string("field is not a text: ") + key);
    }
    return v.get_ref<const std::string&>();
}

const std::string& _required_path(const Json& body, const char* key) {
    const std::string& text = _required_text(body, key);
    _refuse_nul(text);
    return text;
}

std::string _errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// An open folder descriptor that closes itself.
struct DirFd {
    int fd;
    explicit DirFd(const fs::path& dir) : fd(open_resolved_dir(dir)) {}
    ~DirFd() { ::close(fd); }
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
};

// The status of `name` in the folder itself, never of what a link there points to.
std::optional<struct stat> _entry_status(const DirFd& dir, const fs::path& full) {
    struct stat st {};
    if (::fstatat(dir.fd, full.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw std::system_error(errno, std::generic_category(), "stat " + full.string());
    }
    return st;
}

// A path as the user gave it, without trailing separators (other than a root's).
fs::path _strip_trailing(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    return fs::path(p);
}

std::string _home_dir() {
    const char* home = std::getenv("HOME");
    return home && *home ? home : "/";
}

}  // namespace

std::string get_file_type(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        return "folder";
    }
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) {
        return "file";
    }
    const std::string ext = text::ascii_lower(name.substr(dot));
    for (const auto& row : KINDS) {
        if (std::find(row.extensions.begin(), row.extensions.end(), ext) != row.extensions.end()) {
            return row.kind;
        }
    }
    return "file";
}

bool is_media_type(std::string_view kind) { return kind == "image" || kind == "video"; }

WorkspaceService::WorkspaceService(fs::path workspace_root, std::vector<std::string> file_manager)
    : root_(std::move(workspace_root)), file_manager_(std::move(file_manager)) {}

std::vector<std::string> WorkspaceService::default_file_manager() {
    if (const char* program = std::getenv("VELLORIN_FILE_MANAGER"); program && *program) {
        return {program};
    }
#if defined(__APPLE__)
    return {"open"};
#elif defined(__linux__)
    return {"xdg-open"};
#else
    return {};
#endif
}

fs::path WorkspaceService::resolve(std::string_view workspace_path) const {
    try {
        return resolve_within(fs::absolute(root_), workspace_path);
    } catch (const PathRefused& e) {
        if (e.reason == PathRefused::Reason::outside) {
            throw PathRefused(e.reason, "Path is outside the workspace: " + std::string(workspace_path));
        }
        throw;
    }
}

Json WorkspaceService::update_file(const Json& body) const {
    const std::string& path = _required_path(body, "path");
    try {
        const auto content = body.find("content");
        if (content == body.end() || content->is_null()) {
            throw std::runtime_error("content is required");
        }
        if (!content->is_string()) {
            throw std::runtime_error("content is not a text");
        }
        // The resolved target has no link left in it; the folder is opened and checked, and the
        // new content is renamed into it, so nothing is written through a link swapped in since.
        const fs::path target = resolve(path);
        const DirFd dir(target.parent_path());
        unsigned mode = 0644;
        if (const auto st = _entry_status(dir, target)) {
            if (!S_ISREG(st->st_mode)) {
                throw std::runtime_error("not a regular file: " + target.string());
            }
            mode = st->st_mode & 07777;
        }
        file_io::write_file_atomically_at(dir.fd, target.parent_path(), target.filename().string(), content->get_ref<const std::string&>(),
                                          mode);
        return Json{{"success", true}};
    } catch (const std::exception& e) {
        return Json{{"error", e.what()}, {"path", path}};
    }
}

Json WorkspaceService::create_file(const Json& body) const {
    const std::string& rel_dir = _required_path(body, "rel_dir");
    const fs::path folder = resolve(rel_dir);
    file_io::create_private_directories(folder);
    const DirFd dir(folder);
    // O_EXCL takes the first free name in one step: a dangling link that holds a name counts as
    // taken instead of being followed.
    for (int n = 0;; ++n) {
        const std::string name = n == 0 ? "Untitled.md" : "Untitled " + std::to_string(n) + ".md";
        const int fd = ::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        const fs::path candidate = folder / name;
        if (fd < 0) {
            throw std::runtime_error("cannot create " + candidate.string() + ": " + _errno_text(errno));
        }
        ::close(fd);
        log::info("candidate_path " + candidate.string());
        return Json{{"path", fs::relative(candidate, resolve("")).string()}};
    }
}

Json WorkspaceService::delete_file(const Json& body) const {
    const fs::path target = resolve(_required_path(body, "path"));
    const DirFd dir(target.parent_path());
    const auto st = _entry_status(dir, target);
    if (!st || !S_ISREG(st->st_mode)) {
        throw std::runtime_error("not a file: " + target.string());
    }
    if (::unlinkat(dir.fd, target.filename().c_str(), 0) != 0) {
        throw std::system_error(errno, std::generic_category(), "delete " + target.string());
    }
    return Json{{"success", true}};
}

Json WorkspaceService::rename_file(const Json& body) const {
    const std::string& old_path = _required_path(body, "old_path");
    const std::string& new_title = _required_path(body, "new_title");
    try {
        const fs::path old_full = resolve(old_path);
        struct stat st {};
        if (::lstat(old_full.c_str(), &st) != 0 && errno == ENOENT) {
            return Json{{"error", "File " + old_full.string() + " does not exist"}, {"path", old_full.string()}};
        }
        const fs::path root = resolve("");
        // The new name is checked like any workspace path, so "../x" or a link there cannot move
        // the file out.
        const fs::path new_full = resolve((old_full.parent_path() / new_title).string());
        if (old_full == root || new_full == root) {
            throw std::runtime_error("the workspace folder itself cannot be renamed or replaced");
        }
        const DirFd old_dir(old_full.parent_path());
        const DirFd new_dir(new_full.parent_path());
        if (::renameat(old_dir.fd, old_full.filename().c_str(), new_dir.fd, new_full.filename().c_str()) != 0) {
            throw std::system_error(errno, std::generic_category(), "rename " + old_full.string());
        }
        return Json{{"success", true}, {"path", new_full.string()}};
    } catch (const std::exception& e) {
        log::error(std::string("rename_file failed: ") + e.what());
        return Json{{"error", e.what()}};
    }
}

Json WorkspaceService::read_file(const Json& body) const {
    const std::string& path = _required_path(body, "path");
    try {
        auto content = file_io::read_regular_file(resolve(path));
        if (!content) {
            return Json{{"error", "File " + path + " does not exist"}, {"path", path}};
        }
        return Json{{"content", std::move(*content)}};
    } catch (const std::exception& e) {
        return Json{{"error", e.what()}, {"path", path}};
    }
}

Json WorkspaceService::list_files_in_dir(const std::string& rel_path) const {
    _refuse_nul(rel_path);
    try {
        const fs::path folder = resolve(rel_path);
        struct Entry {
            std::string name;
            bool is_dir;
            fs::file_time_type mtime;
        };
        std::vector<Entry> entries;
        for (const auto& e : fs::directory_iterator(folder)) {
            entries.push_back({e.path().filename().string(), e.is_directory(), fs::last_write_time(e.path())});
        }
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
        Json out = Json::array();
        for (const auto& e : entries) {
            out.push_back(Json{{"name", e.name}, {"is_dir", e.is_dir}, {"rel_path", (fs::path(rel_path) / e.name).string()}});
        }
        return out;
    } catch (const std::exception&) {
        return Json::array();
    }
}

Json WorkspaceService::browse_filesystem(const std::string& path_in) const {
    _refuse_nul(path_in);
    const fs::path path = _strip_trailing(path_in.empty() ? _home_dir() : path_in);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == EACCES) {
            throw http::Forbidden("Permission denied");
        }
        throw http::NotFound("Path not found");
    }
    if (!S_ISDIR(st.st_mode)) {
        throw http::BadRequest("Path is not a directory");
    }
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) {
        if (ec == std::errc::permission_denied) {
            throw http::Forbidden("Permission denied");
        }
        throw http::HttpError(500, ec.message());
    }
    struct Item {
        std::string name;
        bool is_dir;
        Json json;
    };
    std::vector<Item> items;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') {
            continue;
        }
        struct stat es {};
        if (::stat(it->path().c_str(), &es) != 0) {
            continue;
        }
        const bool dir = S_ISDIR(es.st_mode);
        const std::string kind = dir ? "folder" : get_file_type(it->path());
        const bool media = is_media_type(kind);
        Json j = Json::object();
        j["name"] = name;
        j["path"] = (path / name).string();
        j["type"] = kind;
        j["size"] = dir ? Json(nullptr) : Json(static_cast<std::int64_t>(es.st_size));
        j["mtime"] = _seconds(es.st_mtim);
        j["is_directory"] = dir;
        j["is_media"] = media;
        j["has_thumbnail"] = media;
        items.push_back({name, dir, std::move(j)});
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.is_dir != b.is_dir) {
            return a.is_dir;
        }
        return text::ascii_lower(a.name) < text::ascii_lower(b.name);
    });
    Json out_items = Json::array();
    for (auto& i : items) {
        out_items.push_back(std::move(i.json));
    }
    const fs::path parent = path.parent_path();
    Json out = Json::object();
    out["current_path"] = path.string();
    out["parent_path"] = parent == path || parent.empty() ? Json(nullptr) : Json(parent.string());
    out["items"] = std::move(out_items);
    return out;
}

Json WorkspaceService::get_media_files(const std::string& path_in) const {
    _refuse_nul(path_in);
    const fs::path path = _strip_trailing(path_in);
    std::error_code ec;
    if (path_in.empty() || !fs::is_directory(path, ec)) {
        throw http::BadRequest("Invalid directory path");
    }
    fs::directory_iterator it(path, ec);
    if (ec) {
        if (ec == std::errc::permission_denied) {
            throw http::Forbidden("Permission denied");
        }
        throw http::HttpError(500, ec.message());
    }
    struct Media {
        double mtime;
        Json json;
    };
    std::vector<Media> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            throw http::HttpError(500, ec.message());
        }
        const auto& p = it->path();
        const std::string kind = get_file_type(p);
        if (!is_media_type(kind)) {
            continue;
        }
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            if (errno == EACCES) {
                throw http::Forbidden("Permission denied");
            }
            // A dangling or looping link (or an entry gone since the listing) names no file.
            if (errno == ENOENT || errno == ELOOP) {
                continue;
            }
            throw http::HttpError(500, "cannot read " + p.string() + ": " + _errno_text(errno));
        }
        if (!S_ISREG(st.st_mode)) {
            continue;
        }
        Json j = Json::object();
        j["name"] = p.filename().string();
        j["path"] = p.string();
        j["type"] = kind;
        j["size"] = static_cast<std::int64_t>(st.st_size);
        j["mtime"] = _seconds(st.st_mtim);
        found.push_back({_seconds(st.st_mtim), std::move(j)});
    }
    std::stable_sort(found.begin(), found.end(), [](const Media& a, const Media& b) { return a.mtime > b.mtime; });
    Json out = Json::array();
    for (auto& m : found) {
        out.push_back(std::move(m.json));
    }
    return out;
}

Json WorkspaceService::get_file_thumbnail(const std::string& file_path) const {
    _refuse_nul(file_path);
    std::error_code ec;
    if (file_path.empty() || !fs::exists(file_path, ec)) {
        throw http::NotFound("File not found");
    }
    const std::string kind = get_file_type(file_path);
    return Json{{"path", file_path}, {"type", kind}, {"exists", true}, {"can_preview", is_media_type(kind)}};
}

Json WorkspaceService::get_file_info(const std::string& file_path) const {
    _refuse_nul(file_path);
    struct stat st {};
    if (file_path.empty() || ::stat(file_path.c_str(), &st) != 0) {
        throw http::NotFound("File not found");
    }
    const fs::path p = _strip_trailing(file_path);
    const std::string kind = get_file_type(p);
    Json out = Json::object();
    out["name"] = p.filename().string();
    out["path"] = file_path;
    out["type"] = kind;
    out["size"] = static_cast<std::int64_t>(st.st_size);
    out["mtime"] = _seconds(st.st_mtim);
    out["ctime"] = _seconds(st.st_ctim);
    out["is_directory"] = S_ISDIR(st.st_mode);
    out["is_media"] = is_media_type(kind);
    out["mime_type"] = mime::guess_type(p.filename().string()).value_or("application/octet-stream");
    return out;
}

std::pair<fs::path, std::string> WorkspaceService::serve_file(const std::string& file_path) const {
    _refuse_nul(file_path);
    std::error_code ec;
    if (file_path.empty() || !fs::exists(file_path, ec)) {
        throw http::NotFound("File not found");
    }
    if (!fs::is_regular_file(file_path, ec)) {
        throw http::BadRequest("Path is not a file");
    }
    if (!is_media_type(get_file_type(file_path))) {
        throw http::BadRequest("File type not supported for preview");
    }
    const fs::path p(file_path);
    return {p, mime::guess_type(p.filename().string()).value_or("application/octet-stream")};
}

pid_t WorkspaceService::start_file_manager(const std::string& body_text) const {
    std::string path;
    try {
        const Json body = Json::parse(body_text);
        if (body.is_object() && body.contains("path") && body["path"].is_string()) {
            path = body["path"].get<std::string>();
        }
    } catch (const std::exception& e) {
        throw http::HttpError(500, std::string("Error opening folder: ") + e.what());
    }
    if (path.empty()) {
        throw http::BadRequest("Missing folder path");
    }
    _refuse_nul(path);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        throw http::NotFound("Folder not found");
    }
    if (!fs::is_directory(path, ec)) {
        throw http::BadRequest("Path is not a directory");
    }
    if (file_manager_.empty()) {
        throw http::HttpError(500, std::string("Unsupported operating system: unknown"));
    }
    // An absolute path never starts with "-", so the file manager cannot read it as an option.
    const std::string folder = fs::absolute(path).string();
    std::vector<std::string> args = file_manager_;
    args.push_back(folder);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        throw http::HttpError(500, "Error opening folder: " + _errno_text(rc));
    }
    return pid;
}

std::optional<Json> WorkspaceService::poll_file_manager(pid_t pid) {
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) {
        return std::nullopt;
    }
    if (done < 0) {
        throw http::HttpError(500, "Error opening folder: " + _errno_text(errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "terminated by a signal";
        throw http::HttpError(500, "Failed to open folder: " + why);
    }
    return file_manager_opened();
}

Json WorkspaceService::file_manager_opened() { return Json{{"success", true}, {"message", "Folder opened in system explorer"}}; }

}  // namespace vellorin::services
