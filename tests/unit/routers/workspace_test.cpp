#include "routers/workspace.h"

#include "unit/routers/router_test_support.h"

#include <fstream>

namespace vellorin::routers {
namespace {

using services::Json;
using testing::DataRoutes;

std::string _q(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

class WorkspaceRoutes : public DataRoutes {};

TEST_F(WorkspaceRoutes, DocumentsOverHttp) {
    EXPECT_EQ(post("/api/create_file", Json{{"rel_dir", ""}}).json, (Json{{"path", "Untitled.md"}}));
    EXPECT_EQ(post("/api/create_file", Json{{"rel_dir", ""}}).json, (Json{{"path", "Untitled 1.md"}}));
    EXPECT_EQ(post("/api/update_file", Json{{"path", "Untitled.md"}, {"content", "text"}}).json, (Json{{"success", true}}));
    EXPECT_EQ(post("/api/read_file", Json{{"path", "Untitled.md"}}).json, (Json{{"content", "text"}}));
    const auto listed = get("/api/list_files_in_dir?rel_path=");
    EXPECT_EQ(listed.json.size(), 2u);
    EXPECT_EQ(get("/api/list_files_in_dir?rel_path=missing").json, Json::array());
    EXPECT_EQ(post("/api/rename_file", Json{{"old_path", "Untitled 1.md"}, {"new_title", "B.md"}}).json["success"], true);
    EXPECT_EQ(post("/api/delete_file", Json{{"path", "B.md"}}).json, (Json{{"success", true}}));

    // Refusals take each endpoint's error form.
    const auto escape = post("/api/read_file", Json{{"path", "../config.toml"}});
    EXPECT_EQ(escape.status, 200);
    EXPECT_TRUE(escape.json.contains("error"));
    EXPECT_EQ(escape.json["path"], "../config.toml");
    EXPECT_EQ(post("/api/delete_file", Json{{"path", "../settings.json"}}).status, 500);
    EXPECT_TRUE(std::filesystem::exists(paths.settings_path));
    EXPECT_EQ(post("/api/create_file", Json{{"rel_dir", "/tmp"}}).status, 500);
    EXPECT_EQ(post("/api/read_file", std::string("{}")).status, 500);
    EXPECT_EQ(post("/api/update_file", std::string("not json")).status, 500);
    EXPECT_EQ(get("/api/list_files_in_dir").status, 422);
}

TEST_F(WorkspaceRoutes, BrowsingOverHttp) {
    const auto folder = dir / "pics";
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "a b.png") << "PNGDATA";
    std::ofstream(folder / "notes.txt") << "t";

    const auto browse = get("/api/browse_filesystem?path=" + _q(folder.string()));
    EXPECT_EQ(browse.status, 200);
    EXPECT_EQ(browse.json["items"].size(), 3u);
    EXPECT_EQ(browse.json["items"][0]["name"], "sub");
    EXPECT_EQ(get("/api/browse_filesystem?path=" + _q((folder / "nope").string())).json, (Json{{"detail", "Path not found"}}));
    EXPECT_EQ(get("/api/browse_filesystem").status, 200);  // the home folder

    const auto media = get("/api/get_media_files?path=" + _q(folder.string()));
    ASSERT_EQ(media.json.size(), 1u);
    EXPECT_EQ(media.json[0]["name"], "a b.png");
    EXPECT_EQ(get("/api/get_media_files").status, 422);
    EXPECT_EQ(get("/api/get_media_files?path=" + _q((folder / "notes.txt").string())).status, 400);

    const auto served = get("/api/serve_file?file_path=" + _q((folder / "a b.png").string()));
    EXPECT_EQ(served.status, 200);
    ASSERT_TRUE(served.raw.file);
    EXPECT_EQ(*served.raw.file, folder / "a b.png");
    EXPECT_EQ(served.raw.headers.get("Content-Type"), "image/png");
    EXPECT_EQ(served.raw.headers.get("Content-Disposition"), "attachment; filename=\"a b.png\"");
    const auto txt = get("/api/serve_file?file_path=" + _q((folder / "notes.txt").string()));
    EXPECT_EQ(txt.status, 400);
    EXPECT_EQ(txt.json, (Json{{"detail", "File type not supported for preview"}}));

    EXPECT_EQ(get("/api/get_file_thumbnail?file_path=" + _q((folder / "gone.png").string())).json, (Json{{"detail", "File not found"}}));
    const auto info = get("/api/get_file_info?file_path=" + _q((folder / "notes.txt").string()));
    EXPECT_EQ(info.json["mime_type"], "text/plain");
    EXPECT_EQ(info.json["type"], "document");

    EXPECT_EQ(post("/api/open_folder_in_explorer", std::string("{}")).json, (Json{{"detail", "Missing folder path"}}));
    const auto not_json = post("/api/open_folder_in_explorer", std::string("nope"));
    EXPECT_EQ(not_json.status, 500);
    EXPECT_EQ(not_json.json["detail"].get<std::string>().rfind("Error opening folder: ", 0), 0u);
}

}  // namespace
}  // namespace vellorin::routers
