/*
 * Checks where the launcher and client directories resolve to, and two filesystem guards: refusing
 * links along a path, and clearing only direct children of internal storage. The tests that create
 * files work in their own temporary directory, and the environment variable is overridden through
 * a scoped guard.
 */
#include "config/dirs.hpp"

#include <gtest/gtest.h>

#include "common/path_text.hpp"
#include "platform/system.hpp"
#include "support/os.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::config {
namespace {

using test::EnvGuard;

TEST(ResolveLauncherDir, EnvironmentFirstThenExecutableDirectory) {
    const struct {
        const char* value;
        Path dir;
    } cases[] = {
        {"/does/not/exist", "/does/not/exist"},
        {"", ""},  // set but empty is still used as it is
        {"D:\\Spiele\\Grüße", path_from_utf8("D:\\Spiele\\Grüße")},
    };
    for (const auto& c : cases) {
        const EnvGuard env(kGameDirVariable, c.value);
        EXPECT_EQ(*resolve_launcher_dir(), c.dir) << c.value;
    }
    // Here nullopt stands for an absent variable, unlike the empty string above, which counts as
    // set and gives an empty path.
    const EnvGuard env(kGameDirVariable, std::nullopt);
    auto dir = resolve_launcher_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, platform::current_exe()->parent_path());
    EXPECT_TRUE(std::filesystem::exists(*dir / platform::current_exe()->filename()));
}

TEST(ResolveClientDir, EmptyMeansLauncherDirElseTheRules) {
    PatcherConfig c;
    // client_directory starts empty, which means the launcher directory itself. A nonempty value
    // has to pass the relative path rules, and its backslashes become separators.
    EXPECT_EQ(*resolve_client_dir(c, "/l"), Path("/l"));
    c.client_directory = "game\\client";
    EXPECT_EQ(*resolve_client_dir(c, "/l"), Path("/l/game/client"));
    c.client_directory = "C:/game";
    EXPECT_EQ(resolve_client_dir(c, "/l").error().message(), "path contains invalid Windows characters: C:/game");
    c.client_directory = "game/../x";
    EXPECT_EQ(resolve_client_dir(c, "/l").error().message(), "path contains an unsafe segment: game/../x");
}

TEST(RefuseLinks, RefusesLinksButNotMissingOrPlainEntries) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "a");
    test::write_file(dir / "a/file", "");
    KS_LINK_OR_SKIP(dir / "a", dir / "link");
    // The target does not exist, so a check that followed the link would find nothing there and
    // let it pass. The entry must be refused for being a link.
    KS_LINK_OR_SKIP(dir / "missing-target", dir / "a" / "dangling");

    EXPECT_TRUE(refuse_link(dir / "a"));
    EXPECT_TRUE(refuse_link(dir / "a/file"));
    EXPECT_TRUE(refuse_link(dir / "nothing"));
    EXPECT_EQ(refuse_link(dir / "link").error().message(),
              "refusing to follow a symbolic link or junction: " + path_to_utf8(dir / "link"));
    EXPECT_FALSE(refuse_link(dir / "a/dangling"));

    EXPECT_TRUE(refuse_links_along(dir.path(), "a/file"));
    // The walk stops at the first missing prefix without looking further.
    EXPECT_TRUE(refuse_links_along(dir.path(), "a/b/c"));
    // The message names the link prefix alone, since the walk refuses there before reaching file.
    EXPECT_EQ(refuse_links_along(dir.path(), "link/file").error().message(),
              "refusing to follow a symbolic link or junction: " + path_to_utf8(dir / "link"));
    EXPECT_EQ(refuse_links_along(dir.path(), "a/dangling").error().message(),
              "refusing to follow a symbolic link or junction: " + path_to_utf8(dir / "a" / "dangling"));
    // The base directory itself is not examined.
    EXPECT_TRUE(refuse_links_along(dir / "link", "file"));
}

TEST(RecreateInternalDir, EmptiesOnlyDirectChildrenOfInternalStorage) {
    test::TempDir dir;
    const Path internal = internal_dir(dir.path());
    test::write_file(internal / "staging/old/file.bin", "x");
    ASSERT_TRUE(recreate_internal_dir(internal, internal / "staging"));
    EXPECT_TRUE(std::filesystem::is_directory(internal / "staging"));
    EXPECT_TRUE(std::filesystem::is_empty(internal / "staging"));
    ASSERT_TRUE(recreate_internal_dir(internal, internal / "backup"));  // created when missing
    EXPECT_TRUE(std::filesystem::is_directory(internal / "backup"));

    // In order: a sibling of internal storage, a grandchild, a relative path with no parent, and
    // internal storage itself. None has internal as its direct parent, so none may be emptied.
    for (const Path& target : {dir.path() / "staging", internal / "a" / "b", Path("staging"), internal}) {
        EXPECT_EQ(recreate_internal_dir(internal, target).error().message(),
                  "refusing to recreate directory outside internal patcher storage")
            << target;
    }

    test::write_file(dir / "file", "");
    // The target is a direct child this time, but its parent is a regular file, so no directory
    // can be created in it.
    EXPECT_FALSE(recreate_internal_dir(dir / "file", dir / "file" / "sub"));
}

}  // namespace
}  // namespace kestrum::config
