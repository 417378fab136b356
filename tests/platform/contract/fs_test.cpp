// What every implementation of the file-system seam must do, checked through the interface alone.
#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include "common/path_text.hpp"
#include "support/os.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::platform {
namespace {

TEST(FileInfo, DistinguishesFilesDirectoriesAndMissingPaths) {
    test::TempDir dir;
    test::write_file(dir / "f.txt", "12345");
    std::filesystem::create_directory(dir / "d");

    const auto f = *file_info(dir / "f.txt", Follow::No);
    EXPECT_TRUE(f.is_regular());
    EXPECT_FALSE(f.link);
    EXPECT_EQ(f.size, 5u);
    EXPECT_TRUE(file_info(dir / "d", Follow::No)->is_directory());

    EXPECT_FALSE(file_info(dir / "missing", Follow::No)->exists);
    EXPECT_FALSE(file_info(dir / "f.txt/below", Follow::Yes)->exists);  // parent is a file
}

TEST(FileInfo, TellsLinksFromWhatTheyLeadTo) {
    test::TempDir dir;
    test::write_file(dir / "f.txt", "12345");
    std::filesystem::create_directory(dir / "d");
    KS_LINK_OR_SKIP(dir / "f.txt", dir / "link");
    KS_LINK_OR_SKIP(dir / "d", dir / "dlink");

    const auto link = *file_info(dir / "link", Follow::No);
    EXPECT_TRUE(link.exists && link.link);
    EXPECT_FALSE(link.is_regular());
    const auto followed = *file_info(dir / "link", Follow::Yes);
    EXPECT_TRUE(followed.is_regular());
    EXPECT_EQ(followed.size, 5u);
    EXPECT_TRUE(file_info(dir / "dlink", Follow::No)->link);
}

TEST(ReplaceFile, ReplacesTargetOrFailsWithTheSystemsError) {
    test::TempDir dir;
    test::write_file(dir / "new", "new");
    test::write_file(dir / "target", "old");
    ASSERT_TRUE(replace_file(dir / "new", dir / "target"));
    EXPECT_EQ(test::read_file(dir / "target"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));

    auto r = replace_file(dir / "missing", dir / "target");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(test::read_file(dir / "target"), "new");
}

template <class T>
Status outcome(const Result<T>& r) {
    if (r) return {};
    return std::unexpected(r.error());
}

TEST(Errors, TheSystemsOwnNamingNoPathWithMissingOnesNotFound) {
    test::TempDir dir;
    test::write_file(dir / "file", "");
    const auto missing = dir / "missing";
    const struct {
        const char* what;
        Status status;
        ErrorKind kind;
    } cases[] = {
        {"open", outcome(File::open(missing, File::Mode::Read)), ErrorKind::NotFound},
        {"read whole", outcome(read_file(missing, 10)), ErrorKind::NotFound},
        {"remove", remove_file(missing), ErrorKind::NotFound},
        {"rename", replace_file(missing, dir / "to"), ErrorKind::NotFound},
        {"list", outcome(list_directory(missing)), ErrorKind::NotFound},
        {"create under a file", create_directory_tree(dir / "file/sub"), ErrorKind::Other},
        // Windows refuses it as access denied, which it also says of a folder the user may not write.
        {"open a directory", outcome(File::open(dir.path(), File::Mode::Read)),
#ifdef _WIN32
         ErrorKind::NotWritable},
#else
         ErrorKind::Other},
#endif
        {"free space", outcome(free_space(missing)), ErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.status) << c.what;
        EXPECT_EQ(c.status.error().kind(), c.kind) << c.what;
        EXPECT_EQ(c.status.error().cause(), nullptr) << c.what;  // no context of its own
        EXPECT_EQ(c.status.error().message().find(path_to_utf8(dir.path())), std::string::npos) << c.what;
    }
}

TEST(FreeSpace, OfTheFileSystemHoldingAPath) {
    test::TempDir dir;
    auto free = free_space(dir.path());
    ASSERT_TRUE(free) << free.error().chain();
    EXPECT_GT(*free, 0u);
}

TEST(File, WritesAppendsReadsAndFlushes) {
    test::TempDir dir;
    {
        auto f = File::open(dir / "x", File::Mode::Truncate);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_all("hello "));
        ASSERT_TRUE(f->flush());
    }
    {
        auto f = File::open(dir / "x", File::Mode::Append);
        ASSERT_TRUE(f->write_all("world"));
    }
    auto f = File::open(dir / "x", File::Mode::Read);
    ASSERT_TRUE(f);
    std::byte buf[64];
    EXPECT_EQ(*f->read(buf), 11u);
    EXPECT_EQ(*f->read(buf), 0u);
    EXPECT_FALSE(File::open(dir / "missing", File::Mode::Read));
    EXPECT_FALSE(File::open(dir.path(), File::Mode::Read));
}

// A second hard link of an outside file, planted at a scratch file's name, never receives what
// is written: the name gets a new file of its own, by path and inside a directory handle alike.
TEST(File, TruncateMakesANewFileInPlaceOfAHardLink) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "in");
    test::write_file(dir / "outside", "outside");
    auto in = Directory::open(dir / "in");
    ASSERT_TRUE(in);
    for (const bool by_handle : {false, true}) {
        SCOPED_TRACE(by_handle ? "inside a directory handle" : "by path");
        ASSERT_TRUE(platform::create_hard_link(dir / "outside", dir / "in/scratch"));
        auto f = by_handle ? File::open(*in, "scratch", File::Mode::Truncate)
                           : File::open(dir / "in/scratch", File::Mode::Truncate);
        ASSERT_TRUE(f) << f.error().chain();
        EXPECT_EQ(*f->link_count(), 1u);
        ASSERT_TRUE(f->write_all("new"));
        ASSERT_TRUE(f->close());
        EXPECT_EQ(test::read_file(dir / "outside"), "outside");
        EXPECT_EQ(test::read_file(dir / "in/scratch"), "new");
        EXPECT_FALSE(same_file(dir / "outside", dir / "in/scratch"));
        ASSERT_TRUE(remove_file(dir / "in/scratch"));
    }
    // A directory at the name is neither emptied nor replaced.
    std::filesystem::create_directories(dir / "in/d/keep");
    EXPECT_FALSE(File::open(dir / "in/d", File::Mode::Truncate));
    EXPECT_FALSE(File::open(*in, "d", File::Mode::Truncate));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "in/d/keep"));
}

// Append keeps the file that is there: its link count is how a caller tells one that other names
// share.
TEST(File, AppendReportsTheNamesOfTheOpenFile) {
    test::TempDir dir;
    test::write_file(dir / "log", "a");
    {
        auto f = File::open(dir / "log", File::Mode::Append);
        ASSERT_TRUE(f);
        EXPECT_EQ(*f->link_count(), 1u);
    }
    ASSERT_TRUE(platform::create_hard_link(dir / "log", dir / "other"));
    auto f = File::open(dir / "log", File::Mode::Append);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f->link_count(), 2u);
    auto in = Directory::open(dir.path());
    auto g = File::open(*in, "other", File::Mode::Append);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g->link_count(), 2u);
}

TEST(FileLock, ExclusiveWithinTheProcessUntilReleased) {
    test::TempDir dir;
    const auto path = dir / "session.lock";
    auto held = FileLock::try_acquire(path);
    ASSERT_TRUE(held && *held);
    auto again = FileLock::try_acquire(path);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);  // even within the same process

    *held = std::nullopt;
    auto after = FileLock::try_acquire(path);
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after);

    EXPECT_FALSE(FileLock::try_acquire(dir / "missing/session.lock"));
}

TEST(FileLock, NeverFollowsALink) {
    test::TempDir dir;
    KS_LINK_OR_SKIP(dir / "outside.lock", dir / "session.lock");
    auto lock = FileLock::try_acquire(dir / "session.lock");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), ErrorKind::Link);
    EXPECT_FALSE(std::filesystem::exists(dir / "outside.lock"));
}

TEST(Directories, CreateAndRemoveTrees) {
    test::TempDir dir;
    ASSERT_TRUE(create_directory_tree(dir / "a/b/c"));
    ASSERT_TRUE(create_directory_tree(dir / "a/b/c"));
    test::write_file(dir / "a/b/c/f.txt", "x");
    ASSERT_TRUE(remove_tree(dir / "a"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_TRUE(remove_tree(dir / "a"));  // already gone
    test::write_file(dir / "file", "");
    EXPECT_FALSE(create_directory_tree(dir / "file/sub"));
}

TEST(Directories, RemovingATreeLeavesWhatALinkInsideLeadsTo) {
    test::TempDir dir;
    test::TempDir outside;
    test::write_file(outside / "keep.txt", "keep");
    ASSERT_TRUE(create_directory_tree(dir / "a/b/c"));
    KS_LINK_OR_SKIP(outside.path(), dir / "a/b/out");
    ASSERT_TRUE(remove_tree(dir / "a"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));
}

TEST(Directory, ReachesNamesBelowItAndMovesThemBetweenDirectories) {
    test::TempDir dir;
    test::write_file(dir / "a/b/f.txt", "inside");
    auto root = Directory::open(dir.path());
    ASSERT_TRUE(root) << root.error().chain();

    // A missing segment is NotFound unless created; names that leave or skip a level are refused.
    EXPECT_EQ(root->open_below("a/missing/x", Create::No).error().kind(), ErrorKind::NotFound);
    for (const char* bad : {"a/../a", "/tmp", "a/./b"}) EXPECT_FALSE(root->open_below(bad, Create::No)) << bad;

    auto made = root->open_below("a/new/deeper", Create::Yes);
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/new/deeper"));
    EXPECT_EQ(made->path(), dir / "a/new/deeper");

    auto b = root->open_below("a/b", Create::No);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->info("f.txt")->is_regular());
    EXPECT_FALSE(b->info("none")->exists);
    EXPECT_FALSE(b->info("../f.txt"));
    ASSERT_TRUE(File::open(*b, "f.txt", File::Mode::Read));

    // A second name in another directory: the same file under both, never replacing a name.
    ASSERT_TRUE(b->link("f.txt", *made, "linked.txt"));
    EXPECT_EQ(test::read_file(dir / "a/new/deeper/linked.txt"), "inside");
    EXPECT_TRUE(b->info("f.txt")->is_regular());
    EXPECT_FALSE(b->link("f.txt", *made, "linked.txt"));
    ASSERT_TRUE(made->remove_file("linked.txt"));
    EXPECT_EQ(test::read_file(dir / "a/b/f.txt"), "inside");

    // Renames between open directories, removal, flushes.
    ASSERT_TRUE(b->rename("f.txt", *made, "moved.txt"));
    EXPECT_EQ(test::read_file(dir / "a/new/deeper/moved.txt"), "inside");
    EXPECT_FALSE(b->info("f.txt")->exists);
    ASSERT_TRUE(made->remove_file("moved.txt"));
    EXPECT_EQ(made->remove_file("moved.txt").error().kind(), ErrorKind::NotFound);
    EXPECT_TRUE(made->sync());
    // A system may keep the flush of a whole file system to administrators (Windows does): it
    // says so, for the caller to flush one by one.
    const auto synced = sync_file_system(dir.path());
    if (!synced) {
        EXPECT_EQ(synced.error().kind(), ErrorKind::Unsupported) << synced.error().chain();
    }
}

TEST(Directory, NeverFollowsALink) {
    test::TempDir dir, outside;
    test::write_file(dir / "a/b/f.txt", "inside");
    test::write_file(outside / "f.txt", "outside");
    KS_LINK_OR_SKIP(outside.path(), dir / "a/link");
    KS_LINK_OR_SKIP(outside / "f.txt", dir / "a/b/flink");

    auto root = Directory::open(dir.path());
    ASSERT_TRUE(root) << root.error().chain();
    EXPECT_EQ(Directory::open(dir / "a/link").error().kind(), ErrorKind::Link);

    // A link anywhere on the way is refused, with or without creating.
    for (const char* rel : {"a/link", "a/link/x", "a/link/x/y"}) {
        for (Create create : {Create::No, Create::Yes}) {
            auto d = root->open_below(rel, create);
            ASSERT_FALSE(d) << rel;
            EXPECT_EQ(d.error().kind(), ErrorKind::Link) << rel;
        }
    }

    auto b = root->open_below("a/b", Create::No);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->info("flink")->link);

    // Files inside: a link is never opened, in any mode.
    for (auto mode : {File::Mode::Read, File::Mode::Truncate, File::Mode::Append}) {
        auto f = File::open(*b, "flink", mode);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().kind(), ErrorKind::Link);
    }
    EXPECT_EQ(test::read_file(outside / "f.txt"), "outside");

    // The link itself moves and goes, and what it leads to stays.
    auto made = root->open_below("a/new", Create::Yes);
    ASSERT_TRUE(made) << made.error().chain();
    ASSERT_TRUE(b->rename("flink", *made, "link-moved"));
    EXPECT_TRUE(file_info(dir / "a/new/link-moved", Follow::No)->link);
    ASSERT_TRUE(made->remove_file("link-moved"));
    EXPECT_EQ(test::read_file(outside / "f.txt"), "outside");
    EXPECT_EQ(made->remove_file("link-moved").error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace kestrum::platform
