#pragma once
// Workspace documents (confined to the workspace root) and browsing of local folders (anywhere the
// user can read: the server serves only the local user on loopback). Everything here blocks on
// the file system; the router runs it on the pool.

#include "platform/http/errors.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellorin::services {

using Json = nlohmann::ordered_json;

// "folder" for a directory, else the kind of the lower-cased extension ("image", "video",
// "audio", "document", "archive", "code"), else "file".
std::string get_file_type(const std::filesystem::path& path);
bool is_media_type(std::string_view kind);

// A workspace path that resolves outside the workspace root.
struct WorkspacePathError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class WorkspaceService {
public:
    // `file_manager` is the program that opens a folder (its argv prefix); the folder path is
    // appended as the one further argument.
    explicit WorkspaceService(std::filesystem::path workspace_root, std::vector<std::string> file_manager = default_file_manager());

    static std::vector<std::string> default_file_manager();
    const std::filesystem::path& root() const { return root_; }

    // The absolute location of a workspace path after resolving "..", absolute paths and symbolic
    // links; throws WorkspacePathError when it is not the root or below it.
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
    // `body_text` is the raw request body.
    Json open_folder_in_explorer(const std::string& body_text) const;

private:
    std::filesystem::path root_;
    std::vector<std::string> file_manager_;
};

}  // namespace vellorin::services
