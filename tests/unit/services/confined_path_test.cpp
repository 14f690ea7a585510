#include "services/confined_path.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <system_error>

namespace vellorin::services {
namespace {

namespace fs = std::filesystem;
using Reason = PathRefused::Reason;

class ConfinedPath : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path root = base / "root";
    fs::path outside = base / "outside";
    const std::string long_name = std::string(300, 'A');

    ConfinedPath() {
        fs::create_directories(root / "docs");
        fs::create_directories(outside);
        testing::write_text_file(outside / "secret.txt", "secret");
        testing::write_text_file(root / "docs" / "a.md", "a");
        testing::write_text_file(root / "file.txt", "f");
        fs::create_symlink(outside, root / "link_out");
        fs::create_symlink("../outside", root / "rel_link");
        fs::create_symlink(outside / "new.txt", root / "dangling");
        fs::create_symlink("docs/new.md", root / "dangling_in");
        fs::create_symlink(root / "docs", root / "docs_link");
        fs::create_symlink("loop", root / "loop");
    }
};

struct Case {
    std::string path;
    std::optional<fs::path> want;  // relative to the root when resolution succeeds
    Reason refused = Reason::outside;
};

TEST_F(ConfinedPath, ResolvesLikeTheKernelAndRefusesEscapes) {
    const Case cases[] = {
        {"docs/a.md", fs::path("docs/a.md")},
        {"", fs::path("")},
        {".", fs::path("")},
        {"docs/./../docs/a.md", fs::path("docs/a.md")},
        {(root / "docs/a.md").string(), fs::path("docs/a.md")},  // absolute inside
        {"new/deeper/x.md", fs::path("new/deeper/x.md")},        // a missing tail stays as names
        {"missing/../docs", fs::path("docs")},                   // ".." over a missing name
        {"docs_link/a.md", fs::path("docs/a.md")},               // a link that stays inside
        {"dangling_in", fs::path("docs/new.md")},                // the last link is followed too
        {"link_out/../root/docs", fs::path("docs")},             // ".." is taken after the link, as open() does
        {"../outside/secret.txt", std::nullopt, Reason::outside},
        {"docs/../../outside", std::nullopt, Reason::outside},
        {"missing/../../outside", std::nullopt, Reason::outside},
        {"/etc/passwd", std::nullopt, Reason::outside},
        {"link_out/secret.txt", std::nullopt, Reason::outside},
        {"rel_link/secret.txt", std::nullopt, Reason::outside},
        {"dangling", std::nullopt, Reason::outside},  // would create outside/new.txt
        {"loop", std::nullopt, Reason::unresolvable},
        {"file.txt/x", std::nullopt, Reason::unresolvable},
        {"file.txt/..", std::nullopt, Reason::unresolvable},
        {long_name, std::nullopt, Reason::unresolvable},
        {"link_out/" + long_name + "/../secret.txt", std::nullopt, Reason::unresolvable},  // never folded as text
        {"docs/" + long_name + "/../a.md", std::nullopt, Reason::unresolvable},
        {std::string("docs/a.md\0.png", 14), std::nullopt, Reason::nul_byte},
        {std::string("\0", 1), std::nullopt, Reason::nul_byte},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.want) {
            const fs::path got = resolve_within(root, c.path);
            EXPECT_EQ(got, c.want->empty() ? root : root / *c.want);
            continue;
        }
        try {
            resolve_within(root, c.path);
            ADD_FAILURE() << "resolved";
        } catch (const PathRefused& e) {
            EXPECT_EQ(e.reason, c.refused) << e.what();
        }
    }
}

TEST_F(ConfinedPath, RootThroughALinkOrNotYetCreated) {
    fs::create_symlink(root, base / "root_link");
    EXPECT_EQ(resolve_within(base / "root_link", "docs/a.md"), root / "docs/a.md");
    EXPECT_EQ(resolve_within(base / "later", "a/b.md"), base / "later/a/b.md");
    EXPECT_THROW(resolve_within(base / "later", "../outside"), PathRefused);
    // Whole components: a sibling sharing the root's name as a prefix is outside.
    fs::create_directories(base / "root2");
    EXPECT_THROW(resolve_within(root, (base / "root2").string()), PathRefused);
}

TEST_F(ConfinedPath, OpenedFolderMustNotBeALink) {
    const int fd = open_resolved_dir(root / "docs");
    EXPECT_GE(fd, 0);
    ::close(fd);
    EXPECT_THROW(open_resolved_dir(root / "docs_link"), std::system_error);
    EXPECT_THROW(open_resolved_dir(root / "file.txt"), std::system_error);
}

}  // namespace
}  // namespace vellorin::services
