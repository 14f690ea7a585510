#pragma once
// Workspace documents (confined to the workspace root) and browsing of local folders (anywhere the
// user can read: the server serves only the local user on loopback). Everything here blocks on
// the file system; the router runs it on the pool.

#include "platform/http/errors.h"
#include "services/confined_path.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vellorin::services {

using Json = nlohmann::ordered_json;

// "folder" for a directory, else the kind of the lower-cased extension ("image", "video",
// "audio", "document", "archive", "code"), else "file".
std::string get_file_type(const std::filesystem::path& path);
bool is_media_type(std::string_view kind);

class WorkspaceService {
public:
    // `file_manager` is the program that opens a folder (its argv prefix); the folder path is
    // appended as the one further argument.
    explicit WorkspaceService(std::filesystem::path workspace_root, std::vector<std::string> file_manager = default_file_manager());

    // The platform's file manager, or the one program named by VELLORIN_FILE_MANAGER (a stand-in
    // that tests and packagers can give).
    static std::vector<std::string> default_file_manager();
    const std::filesystem::path& root() const { return root_; }

    // The absolute location of a workspace path after resolving "..", absolute paths and symbolic
    // links (the last one too, so a dangling link cannot point a create outside); throws
    // PathRefused when it is not the root or below it, or cannot be resolved.
    std::filesystem::path resolve(std::string_view workspace_path) const;

    // Workspace endpoints. Each takes the parsed request body; a missing key throws (HTTP 500),
    // other failures are answered in the body as the endpoint defines.
    Json update_file(const Json& body) const;
    Json create_file(const Json& body) const;  // throws on any failure
    Json delete_file(const Json& body) const;  // throws on any failure
    Json rename_file(const Json& body) const;
    Json read_file(const Json& body) const;
    Json list_files_in_dir(const std::string& rel_path) const;

    // Browsing; failures are http::HttpError with the status and detail of each case.
    Json browse_filesystem(const std::string& path) const;
    Json get_media_files(const std::string& path) const;
    Json get_file_thumbnail(const std::string& file_path) const;
    Json get_file_info(const std::string& file_path) const;
    // The checked file to stream, with its content type.
    std::pair<std::filesystem::path, std::string> serve_file(const std::string& file_path) const;
    // Opening a folder in the file manager, in steps so that nothing waits on the launcher in
    // the pool: start_file_manager checks the body (`body_text`, the raw request body) and starts
    // the launcher, returning its process id; poll_file_manager reaps it without waiting (the
    // answer once it has ended, nothing while it runs); the caller polls from the loop.
    pid_t start_file_manager(const std::string& body_text) const;
    static std::optional<Json> poll_file_manager(pid_t pid);
    // The answer for a launcher that is still running: it has the folder and is showing it.
    static Json file_manager_opened();

private:
    std::filesystem::path root_;
    std::vector<std::string> file_manager_;
};

}  // namespace vellorin::services
