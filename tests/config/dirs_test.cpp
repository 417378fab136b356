#include "config/dirs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/temp_dir.hpp"

namespace kestrum::config {
namespace {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ResolveLauncherDir, EnvironmentFirstThenExecutableDirectory) {
    {
        ScopedEnv env(kGameDirVariable, "/does/not/exist");
        EXPECT_EQ(*resolve_launcher_dir(), Path("/does/not/exist"));
    }
    {
        ScopedEnv env(kGameDirVariable, "");  // set but empty is still used as it is
        EXPECT_EQ(*resolve_launcher_dir(), Path(""));
    }
    ScopedEnv env(kGameDirVariable, nullptr);
    auto dir = resolve_launcher_dir();
    ASSERT_TRUE(dir);
    EXPECT_TRUE(std::filesystem::exists(*dir / "config_tests"));
}

TEST(ResolveClientDir, EmptyMeansLauncherDirElseTheRules) {
    PatcherConfig c;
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
    std::filesystem::create_directory_symlink(dir / "a", dir / "link");
    std::filesystem::create_symlink(dir / "missing-target", dir / "a/dangling");

    EXPECT_TRUE(refuse_link(dir / "a"));
    EXPECT_TRUE(refuse_link(dir / "a/file"));
    EXPECT_TRUE(refuse_link(dir / "nothing"));
    EXPECT_EQ(refuse_link(dir / "link").error().message(),
              "refusing to follow a symbolic link or junction: " + (dir / "link").string());
    EXPECT_FALSE(refuse_link(dir / "a/dangling"));

    EXPECT_TRUE(refuse_links_along(dir.path(), "a/file"));
    // The walk stops at the first missing prefix without looking further.
    EXPECT_TRUE(refuse_links_along(dir.path(), "a/b/c"));
    EXPECT_EQ(refuse_links_along(dir.path(), "link/file").error().message(),
              "refusing to follow a symbolic link or junction: " + (dir / "link").string());
    EXPECT_EQ(refuse_links_along(dir.path(), "a/dangling").error().message(),
              "refusing to follow a symbolic link or junction: " + (dir / "a/dangling").string());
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

    for (const Path& target : {dir.path() / "staging", internal / "a" / "b", Path("staging"), internal}) {
        EXPECT_EQ(recreate_internal_dir(internal, target).error().message(),
                  "refusing to recreate directory outside internal patcher storage")
            << target;
    }

    test::write_file(dir / "file", "");
    EXPECT_FALSE(recreate_internal_dir(dir / "file", dir / "file" / "sub"));
}

}  // namespace
}  // namespace kestrum::config
