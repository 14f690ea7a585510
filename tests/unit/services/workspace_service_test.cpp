#include "services/workspace_service.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <functional>
#include <thread>

#include <sys/stat.h>

namespace vellorin::services {
namespace {

namespace fs = std::filesystem;

class Workspace : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path root = dir / "workspace";
    fs::path outside = dir / "outside";
    WorkspaceService ws{root};
    Workspace() {
        fs::create_directories(root / "docs");
        fs::create_directories(outside);
        std::ofstream(outside / "secret.txt") << "secret";
        std::ofstream(root / "docs" / "a.md") << "hello";
        fs::create_symlink(outside, root / "link_out");
        fs::create_symlink(outside / "secret.txt", root / "secret_link.md");
    }
};

TEST_F(Workspace, PathsOutsideTheRootAreRefusedEverywhere) {
    const std::string escapes[] = {"../outside/secret.txt",
                                   "docs/../../outside/secret.txt",
                                   (outside / "secret.txt").string(),
                                   "link_out/secret.txt",
                                   "secret_link.md",
                                   "/etc/passwd"};
    for (const auto& p : escapes) {
        SCOPED_TRACE(p);
        EXPECT_THROW(ws.resolve(p), PathRefused);
        const Json read = ws.read_file(Json{{"path", p}});
        EXPECT_TRUE(read.contains("error"));
        EXPECT_FALSE(read.contains("content"));
        EXPECT_EQ(read["path"], p);
        EXPECT_TRUE(ws.update_file(Json{{"path", p}, {"content", "pwned"}}).contains("error"));
        EXPECT_THROW(ws.delete_file(Json{{"path", p}}), std::exception);
        EXPECT_TRUE(ws.rename_file(Json{{"old_path", p}, {"new_title", "x.md"}}).contains("error"));
        EXPECT_EQ(ws.list_files_in_dir(p), Json::array());
    }
    EXPECT_THROW(ws.create_file(Json{{"rel_dir", "../outside"}}), PathRefused);
    // Renaming into the outside through the new title is refused too.
    EXPECT_TRUE(ws.rename_file(Json{{"old_path", "docs/a.md"}, {"new_title", "../../outside/moved.md"}}).contains("error"));
    EXPECT_EQ(testing::read_text_file(outside / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(outside / "moved.md"));
    EXPECT_TRUE(fs::exists(root / "docs" / "a.md"));
    // Inside the root, absolute and relative forms both work.
    EXPECT_EQ(ws.read_file(Json{{"path", (root / "docs" / "a.md").string()}})["content"], "hello");
    EXPECT_EQ(ws.read_file(Json{{"path", "docs/./../docs/a.md"}})["content"], "hello");
}

TEST_F(Workspace, LinksAreFollowedToTheirEndBeforeAnyWrite) {
    fs::create_symlink(outside / "new.txt", root / "dangling");
    fs::create_symlink(outside / "new.md", root / "docs" / "Untitled.md");
    EXPECT_TRUE(ws.update_file(Json{{"path", "dangling"}, {"content", "pwned"}}).contains("error"));
    EXPECT_TRUE(ws.rename_file(Json{{"old_path", "docs/a.md"}, {"new_title", "../dangling"}}).contains("error"));
    EXPECT_TRUE(ws.rename_file(Json{{"old_path", "docs/a.md"}, {"new_title", ".."}}).contains("error"));
    EXPECT_TRUE(ws.rename_file(Json{{
                                        "old_path",
                                        "",
                                    },
                                    {"new_title", "moved"}})
                    .contains("error"));
    // The dangling name is taken, not followed: the new document goes to the next name.
    EXPECT_EQ(ws.create_file(Json{{"rel_dir", "docs"}})["path"], "docs/Untitled 1.md");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_FALSE(fs::exists(outside / "new.md"));
    EXPECT_TRUE(fs::exists(root / "docs" / "a.md"));

    // A rewrite keeps the document's mode and leaves no temporary beside it.
    fs::permissions(root / "docs" / "a.md", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(ws.update_file(Json{{"path", "docs/a.md"}, {"content", "new"}}), (Json{{"success", true}}));
    EXPECT_EQ(testing::read_text_file(root / "docs" / "a.md"), "new");
    EXPECT_EQ(fs::status(root / "docs" / "a.md").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    for (const auto& e : fs::directory_iterator(root / "docs")) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

TEST_F(Workspace, NulBytesAreBadRequestsEverywhere) {
    const std::string nul("docs/a.md\0.png", 14);
    const std::function<void()> calls[] = {
        [&] {
            ws.update_file(Json{{"path", nul}, {"content", "x"}});
        },
        [&] {
            ws.read_file(Json{{"path", nul}});
        },
        [&] {
            ws.create_file(Json{{"rel_dir", nul}});
        },
        [&] {
            ws.delete_file(Json{{"path", nul}});
        },
        [&] {
            ws.rename_file(Json{{"old_path", nul}, {"new_title", "x.md"}});
        },
        [&] {
            ws.rename_file(Json{{"old_path", "docs/a.md"}, {"new_title", std::string("b\0.md", 5)}});
        },
        [&] { ws.list_files_in_dir(nul); },
        [&] { ws.browse_filesystem(nul); },
        [&] { ws.get_media_files(nul); },
        [&] { ws.get_file_thumbnail(nul); },
        [&] { ws.get_file_info("/etc/passwd" + std::string("\0.png", 5)); },
        [&] { ws.serve_file("/etc/passwd" + std::string("\0.png", 5)); },
        [&] {
            ws.start_file_manager(Json{{"path", std::string("/tmp\0x", 6)}}.dump());
        },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(i);
        try {
            calls[i]();
            ADD_FAILURE() << "accepted";
        } catch (const http::HttpError& e) {
            EXPECT_EQ(e.status, 400);
        }
    }
    EXPECT_EQ(testing::read_text_file(root / "docs" / "a.md"), "hello");
}

TEST_F(Workspace, WhatIsNotARegularFileIsAnErrorNotContent) {
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    fs::create_symlink(root / "nowhere.md", root / "dangling.md");
    struct Case {
        Json body;
        const char* why;
    };
    const Case cases[] = {
        {Json{{"path", "pipe"}}, "a FIFO: opening it must not wait for a writer"},
        {Json{{"path", "docs"}}, "a folder"},
        {Json{{"path", ""}}, "the root"},
        {Json{{"path", "docs/a.md/x"}}, "a file used as a folder"},
        {Json{{"path", std::string(300, 'A')}}, "a name too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Json r = ws.read_file(c.body);
        EXPECT_TRUE(r.contains("error"));
        EXPECT_FALSE(r.contains("content"));
        EXPECT_EQ(r["path"], c.body["path"]);
    }
    EXPECT_EQ(ws.read_file(Json{{"path", "dangling.md"}}), (Json{{"error", "File dangling.md does not exist"}, {"path", "dangling.md"}}));
    EXPECT_TRUE(ws.update_file(Json{{"path", "pipe"}, {"content", "x"}}).contains("error"));
    EXPECT_EQ(fs::status(root / "pipe").type(), fs::file_type::fifo);

    // Without content (or with null) the write is refused in the body and the file is kept.
    for (const Json& body :
         {Json{{"path", "docs/a.md"}}, Json{{"path", "docs/a.md"}, {"content", nullptr}}, Json{{"path", "docs/a.md"}, {"content", 5}}}) {
        SCOPED_TRACE(body.dump());
        const Json r = ws.update_file(body);
        EXPECT_TRUE(r["error"].is_string());
        EXPECT_EQ(r["path"], "docs/a.md");
    }
    EXPECT_EQ(testing::read_text_file(root / "docs" / "a.md"), "hello");
}

TEST(WorkspaceFolders, CreatedOwnerOnlyExistingOnesKeepTheirMode) {
    testing::TempDir dir;
    fs::create_directories(dir / "shared");
    fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    WorkspaceService ws(dir / "workspace");
    ws.create_file(Json{{"rel_dir", "a/b"}});
    for (const auto& p : {dir / "workspace", dir / "workspace" / "a", dir / "workspace" / "a" / "b"}) {
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    }
    WorkspaceService in_shared(dir / "shared");
    in_shared.create_file(Json{{"rel_dir", ""}});
    EXPECT_EQ(fs::status(dir / "shared").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(Workspace, DocumentLifecycle) {
    EXPECT_EQ(ws.create_file(Json{{"rel_dir", "new/sub"}})["path"], "new/sub/Untitled.md");
    EXPECT_EQ(ws.create_file(Json{{"rel_dir", "new/sub"}})["path"], "new/sub/Untitled 1.md");
    EXPECT_EQ(ws.create_file(Json{{"rel_dir", "new/sub"}})["path"], "new/sub/Untitled 2.md");
    EXPECT_EQ(ws.update_file(Json{{"path", "new/sub/Untitled.md"}, {"content", "# 标题"}}), (Json{{"success", true}}));
    EXPECT_EQ(ws.read_file(Json{{"path", "new/sub/Untitled.md"}}), (Json{{"content", "# 标题"}}));
    EXPECT_EQ(ws.read_file(Json{{"path", "nope.md"}}), (Json{{"error", "File nope.md does not exist"}, {"path", "nope.md"}}));
    EXPECT_TRUE(ws.update_file(Json{{"path", "no/such/dir/x.md"}, {"content", ""}}).contains("error"));

    const Json renamed = ws.rename_file(Json{{"old_path", "new/sub/Untitled.md"}, {"new_title", "Notes.md"}});
    EXPECT_EQ(renamed["success"], true);
    EXPECT_EQ(renamed["path"], (fs::canonical(root) / "new/sub/Notes.md").string());
    const Json missing = ws.rename_file(Json{{"old_path", "new/sub/gone.md"}, {"new_title", "x.md"}});
    EXPECT_EQ(missing["error"], "File " + (fs::canonical(root) / "new/sub/gone.md").string() + " does not exist");

    EXPECT_EQ(ws.delete_file(Json{{"path", "new/sub/Notes.md"}}), (Json{{"success", true}}));
    EXPECT_THROW(ws.delete_file(Json{{"path", "new/sub/Notes.md"}}), std::exception);
    EXPECT_THROW(ws.delete_file(Json{{"path", "new"}}), std::exception);  // a folder
    EXPECT_THROW(ws.read_file(Json::object()), std::exception);           // missing key: HTTP 500
    EXPECT_THROW(ws.update_file(Json{{"content", "x"}}), std::exception);
}

TEST_F(Workspace, ListingIsNewestFirstAndEmptyOnFailure) {
    fs::create_directories(root / "l");
    std::ofstream(root / "l" / "old.md") << "1";
    std::ofstream(root / "l" / "new.md") << "2";
    fs::create_directories(root / "l" / "mid");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(root / "l" / "old.md", now - std::chrono::hours(2));
    fs::last_write_time(root / "l" / "mid", now - std::chrono::hours(1));
    fs::last_write_time(root / "l" / "new.md", now);
    const Json list = ws.list_files_in_dir("l");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (Json{{"name", "new.md"}, {"is_dir", false}, {"rel_path", "l/new.md"}}));
    EXPECT_EQ(list[1]["name"], "mid");
    EXPECT_EQ(list[1]["is_dir"], true);
    EXPECT_EQ(list[2]["name"], "old.md");
    EXPECT_EQ(ws.list_files_in_dir("does-not-exist"), Json::array());
}

TEST(FileKinds, ByExtensionCaseInsensitively) {
    testing::TempDir dir;
    fs::create_directories(dir / "folder.png");
    struct Case {
        fs::path path;
        const char* kind;
    };
    const Case cases[] = {
        {"b.PNG", "image"},     {"photo.tif", "file"},  {"photo.tiff", "image"},        {"movie.tar.gz", "archive"},
        {"clip.webm", "video"}, {"song.flac", "audio"}, {"doc.pages", "document"},      {"main.cpp", "code"},
        {"Makefile", "file"},   {".hidden", "file"},    {dir / "folder.png", "folder"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_file_type(c.path), c.kind) << c.path;
    }
}

TEST(Browsing, SortOrderHiddenFilesKindsAndParents) {
    testing::TempDir dir;
    const fs::path d = dir / "b";
    fs::create_directories(d / "z");
    std::ofstream(d / "b.PNG") << "png";
    std::ofstream(d / "A.txt") << "txt";
    std::ofstream(d / ".hidden") << "h";
    WorkspaceService ws(dir / "ws");
    const Json listing = ws.browse_filesystem(d.string() + "/");
    EXPECT_EQ(listing["current_path"], d.string());
    EXPECT_EQ(listing["parent_path"], dir.path().string());
    std::vector<std::string> names;
    for (const auto& i : listing["items"])
        names.push_back(i["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"z", "A.txt", "b.PNG"}));
    const Json& folder = listing["items"][0];
    EXPECT_EQ(folder["type"], "folder");
    EXPECT_TRUE(folder["size"].is_null());
    EXPECT_EQ(folder["is_directory"], true);
    const Json& png = listing["items"][2];
    EXPECT_EQ(png["type"], "image");
    EXPECT_EQ(png["size"], 3);
    EXPECT_EQ(png["is_media"], true);
    EXPECT_EQ(png["has_thumbnail"], true);
    EXPECT_EQ(png["path"], (d / "b.PNG").string());
    EXPECT_TRUE(png["mtime"].is_number_float());
    EXPECT_TRUE(ws.browse_filesystem("/")["parent_path"].is_null());

    struct ErrorCase {
        std::string path;
        int status;
        const char* detail;
    };
    const ErrorCase errors[] = {{(d / "missing").string(), 404, "Path not found"},
                                {(d / "A.txt").string(), 400, "Path is not a directory"}};
    for (const auto& e : errors) {
        try {
            ws.browse_filesystem(e.path);
            ADD_FAILURE() << e.path;
        } catch (const http::HttpError& err) {
            EXPECT_EQ(err.status, e.status);
            EXPECT_EQ(err.detail, e.detail);
        }
    }
}

TEST(Browsing, MediaFilesIncludeHiddenOnesNewestFirst) {
    testing::TempDir dir;
    std::ofstream(dir / "old.jpg") << "1";
    std::ofstream(dir / ".new.mp4") << "22";
    std::ofstream(dir / "notes.txt") << "x";
    fs::create_directories(dir / "album.png");
    // A link with an image name that points nowhere is skipped, not a failure of the folder.
    fs::create_symlink(dir / "gone.png", dir / "broken.png");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(dir / "old.jpg", now - std::chrono::hours(1));
    fs::last_write_time(dir / ".new.mp4", now);
    WorkspaceService ws(dir / "ws");
    const Json media = ws.get_media_files(dir.path().string());
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0]["name"], ".new.mp4");
    EXPECT_EQ(media[0]["type"], "video");
    EXPECT_EQ(media[0]["size"], 2);
    EXPECT_EQ(media[1]["name"], "old.jpg");
    try {
        ws.get_media_files((dir / "old.jpg").string());
        ADD_FAILURE();
    } catch (const http::HttpError& e) {
        EXPECT_EQ(e.status, 400);
        EXPECT_EQ(e.detail, "Invalid directory path");
    }
}

TEST(Browsing, FileDescriptionsAndPreviewChecks) {
    testing::TempDir dir;
    std::ofstream(dir / "pic.png") << "png";
    std::ofstream(dir / "a.txt") << "t";
    WorkspaceService ws(dir / "ws");
    const Json info = ws.get_file_info((dir / "pic.png").string());
    EXPECT_EQ(info["name"], "pic.png");
    EXPECT_EQ(info["type"], "image");
    EXPECT_EQ(info["size"], 3);
    EXPECT_EQ(info["mime_type"], "image/png");
    EXPECT_EQ(info["is_media"], true);
    EXPECT_EQ(ws.get_file_info((dir / "a.txt").string())["is_media"], false);
    EXPECT_EQ(ws.get_file_thumbnail((dir / "pic.png").string()),
              (Json{{"path", (dir / "pic.png").string()}, {"type", "image"}, {"exists", true}, {"can_preview", true}}));
    const auto served = ws.serve_file((dir / "pic.png").string());
    EXPECT_EQ(served.second, "image/png");

    struct Case {
        std::function<void()> call;
        int status;
        const char* detail;
    };
    const Case cases[] = {
        {[&] { ws.get_file_thumbnail((dir / "missing").string()); }, 404, "File not found"},
        {[&] { ws.get_file_info((dir / "missing").string()); }, 404, "File not found"},
        {[&] { ws.serve_file((dir / "missing.png").string()); }, 404, "File not found"},
        {[&] { ws.serve_file(dir.path().string()); }, 400, "Path is not a file"},
        {[&] { ws.serve_file((dir / "a.txt").string()); }, 400, "File type not supported for preview"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.detail;
        } catch (const http::HttpError& e) {
            EXPECT_EQ(e.status, c.status);
            EXPECT_EQ(e.detail, c.detail);
        }
    }
}

// What the router does on the loop, here with plain sleeps: poll until the launcher has ended.
Json _open_folder(const WorkspaceService& ws, const std::string& body) {
    const pid_t pid = ws.start_file_manager(body);
    for (;;) {
        if (auto done = WorkspaceService::poll_file_manager(pid)) {
            return *done;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(Browsing, OpenFolderRunsTheFileManagerWithoutAShell) {
    testing::TempDir dir;
    // A fake file manager that records its arguments; a shell would have expanded the `$(...)`.
    const fs::path record = dir / "args.txt";
    const fs::path fake = dir / "fake-open";
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << "'\n";
    fs::permissions(fake, fs::perms::owner_all);
    const fs::path odd = dir / "a $(touch pwned) b";
    fs::create_directories(odd);
    fs::create_directories(dir / "plain");
    std::ofstream(dir / "file.txt") << "x";

    WorkspaceService ok(dir / "ws", {fake.string()});
    EXPECT_EQ(_open_folder(ok, Json{{"path", odd.string()}}.dump()),
              (Json{{"success", true}, {"message", "Folder opened in system explorer"}}));
    EXPECT_EQ(testing::read_text_file(record), odd.string() + "\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));

    WorkspaceService failing(dir / "ws", {"false"});
    struct Case {
        const WorkspaceService* ws;
        std::string body;
        int status;
        std::string detail_prefix;
    };
    const Case cases[] = {
        {&ok, "{}", 400, "Missing folder path"},
        {&ok, R"({"path": ""})", 400, "Missing folder path"},
        {&ok, "not json", 500, "Error opening folder: "},
        {&ok, Json{{"path", (dir / "missing").string()}}.dump(), 404, "Folder not found"},
        {&ok, Json{{"path", (dir / "file.txt").string()}}.dump(), 400, "Path is not a directory"},
        {&failing, Json{{"path", (dir / "plain").string()}}.dump(), 500, "Failed to open folder: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        try {
            _open_folder(*c.ws, c.body);
            ADD_FAILURE();
        } catch (const http::HttpError& e) {
            EXPECT_EQ(e.status, c.status);
            EXPECT_EQ(e.detail.get<std::string>().rfind(c.detail_prefix, 0), 0u) << e.detail;
        }
    }
}

}  // namespace
}  // namespace vellorin::services
