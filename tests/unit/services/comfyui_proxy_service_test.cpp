#include "services/comfyui_proxy_service.h"

#include "platform/http/errors.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace vellorin::services {
namespace {

namespace fs = std::filesystem;

TEST(NormalizeCustomNodeId, LastComponentWithoutQueryOrFragment) {
    const struct {
        Json in;
        std::string want;
    } cases[] = {
        {"https://github.com/someone/my-pack.git/", "my-pack.git"},
        {" my-pack ", "my-pack"},
        {"https://example.org/x/pack?ref=main#readme", "pack"},
        {"https://example.org/x/pack/?a=1", "pack"},
        {"C:\\ComfyUI\\custom_nodes\\pack\\", "pack"},
        {"https://example.org/x/..", ".."},  // left for the enabling to refuse
        {nullptr, ""},
        {"///", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.dump());
        EXPECT_EQ(normalize_custom_node_id(c.in), c.want);
    }
}

TEST(LocalCustomNodesDir, FromAStartScriptOrFolder) {
    testing::TempDir dir;
    const fs::path portable = dir / "portable";  // holds ComfyUI/custom_nodes
    const fs::path plain = dir / "plain";        // holds custom_nodes only
    fs::create_directories(portable / "ComfyUI" / "custom_nodes");
    fs::create_directories(plain / "custom_nodes");
    std::ofstream(plain / "main.py") << "";
    const struct {
        std::string local_start_url;
        std::optional<fs::path> want;
    } cases[] = {
        {(plain / "main.py").string(), plain / "custom_nodes"},
        {"  " + plain.string() + "  ", plain / "custom_nodes"},
        {portable.string(), portable / "ComfyUI" / "custom_nodes"},
        {(dir / "absent" / "run.bat").string(), dir / "absent" / "ComfyUI" / "custom_nodes"},  // none exists: the first
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local_start_url);
        EXPECT_EQ(resolve_local_comfyui_custom_nodes_dir(c.local_start_url), c.want);
    }
}

class EnableNode : public ::testing::Test {
protected:
    testing::LoopRunner loop;
    testing::TempDir dir;
    boost::asio::thread_pool pool{2};
    ComfyuiProxyService proxy{pool};
    fs::path nodes = dir / "ComfyUI" / "custom_nodes";
    fs::path outside = dir / "elsewhere";

    void SetUp() override {
        fs::create_directories(nodes / ".disabled");
        fs::create_directories(outside / "evil");
    }

    // The answer, or the status and detail of the refusal.
    Json enable(const Json& body) {
        try {
            return loop.run(proxy.enable_local_comfyui_unknown_node(body.dump(), (dir / "ComfyUI").string()));
        } catch (const http::HttpError& e) {
            return Json{{"status", e.status}, {"detail", e.detail}};
        }
    }
};

TEST_F(EnableNode, MovesTheDisabledFolderIntoPlace) {
    fs::create_directories(nodes / ".disabled" / "my-pack.git");
    std::ofstream(nodes / ".disabled" / "my-pack.git" / "__init__.py") << "x";
    const Json r = enable({{"files", {"https://github.com/someone/my-pack.git/"}}});
    EXPECT_EQ(r["status"], "success") << r;
    EXPECT_EQ(r["message"], "Local custom node enabled. Restart ComfyUI to apply changes.");
    EXPECT_EQ(r["to_path"], (nodes / "my-pack.git").string());
    EXPECT_TRUE(fs::exists(nodes / "my-pack.git" / "__init__.py"));
    EXPECT_FALSE(fs::exists(nodes / ".disabled" / "my-pack.git"));

    // Enabling it again changes nothing.
    const Json again = enable({{"id", "my-pack.git"}});
    EXPECT_EQ(again["message"], "Custom node is already enabled");
    EXPECT_FALSE(again.contains("from_path"));
}

TEST_F(EnableNode, RefusesNamesAndLinksThatLeaveTheDirectory) {
    const struct {
        const char* what;
        std::function<void(const fs::path& nodes, const fs::path& outside)> arrange;
        Json body;
        int status;
        std::string detail_start;
    } cases[] = {
        {"no name", {}, Json{{"id", "  "}, {"files", Json::array()}}, 400, "Missing custom node id"},
        {"parent step", {}, Json{{"id", ".."}}, 400, "Invalid custom node id"},
        {"dot", {}, Json{{"id", "https://example.org/."}}, 400, "Invalid custom node id"},
        {"NUL byte", {}, Json{{"id", std::string("pa\0ck", 5)}}, 400, "Invalid custom node id"},
        {"not disabled", {}, Json{{"id", "absent"}}, 404, "Disabled custom node not found: absent"},
        {"disabled entry is a link to a folder outside",
         [](const fs::path& n, const fs::path& o) { fs::create_directory_symlink(o / "evil", n / ".disabled" / "evil"); },
         Json{{"id", "evil"}}, 400, "Disabled custom node is not a plain folder"},
        {"a dangling link in the way at the target",
         [](const fs::path& n, const fs::path& o) {
             fs::create_directories(n / ".disabled" / "pack");
             fs::create_symlink(o / "gone", n / "pack");
         },
         Json{{"id", "pack"}}, 400, "Custom node path leaves the custom nodes directory"},
        {"a file in the way at the target",
         [](const fs::path& n, const fs::path&) {
             fs::create_directories(n / ".disabled" / "pack2");
             std::ofstream(n / "pack2") << "";
         },
         Json{{"id", "pack2"}}, 400, "Custom node target is in the way"},
        // Last: it replaces the .disabled folder the cases above use.
        {"the .disabled folder itself leads outside",
         [](const fs::path& n, const fs::path& o) {
             fs::remove_all(n / ".disabled");
             fs::create_directory_symlink(o, n / ".disabled");
         },
         Json{{"id", "evil"}}, 400, "Custom node path leaves the custom nodes directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.arrange) {
            c.arrange(nodes, outside);
        }
        const Json r = enable(c.body);
        EXPECT_EQ(r["status"], c.status) << r;
        EXPECT_EQ(r["detail"].get<std::string>().rfind(c.detail_start, 0), 0u) << r;
    }
    EXPECT_TRUE(fs::exists(outside / "evil"));
    EXPECT_FALSE(fs::exists(nodes / "evil"));
}

TEST_F(EnableNode, UnconfiguredLocationAndUnreadableBody) {
    try {
        loop.run(proxy.enable_local_comfyui_unknown_node(R"({"id": "x"})", "  "));
        ADD_FAILURE();
    } catch (const http::HttpError& e) {
        EXPECT_EQ(e.status, 400);
        EXPECT_EQ(e.detail, "ComfyUI local_start_url is not configured, cannot enable local custom node");
    }
    try {
        loop.run(proxy.enable_local_comfyui_unknown_node("{", dir.path().string()));
        ADD_FAILURE();
    } catch (const http::HttpError& e) {
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(e.detail.get<std::string>().rfind("Enable local custom node failed: JSONDecodeError: ", 0), 0u) << e.detail;
    }
}

}  // namespace
}  // namespace vellorin::services
