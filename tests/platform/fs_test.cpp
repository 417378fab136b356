/*
 * Checks the file layer against a real Linux file system: metadata, replacing one file by another,
 * reading and writing, an exclusive lock and directory trees. Each test works in a temporary
 * directory of its own, so no files pass between tests. Setup mostly uses std::filesystem, the
 * test helpers and plain system calls, which keeps it independent of the function being checked.
 * Results carry two levels: whether the call failed, and inside that the answer, which may itself
 * be "does not exist" or "held by someone else".
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/ticks.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::platform {
namespace {

TEST(FileInfo, DistinguishesFilesDirectoriesLinksAndMissingPaths) {
    test::TempDir dir;
    test::write_file(dir / "f.txt", "12345");
    std::filesystem::create_directory(dir / "d");
    std::filesystem::create_symlink(dir / "f.txt", dir / "link");
    std::filesystem::create_directory_symlink(dir / "d", dir / "dlink");

    const auto f = *file_info(dir / "f.txt", Follow::No);
    EXPECT_TRUE(f.is_regular());
    EXPECT_EQ(f.size, 5u);
    EXPECT_TRUE(file_info(dir / "d", Follow::No)->is_directory());

    // Follow::No describes the link itself, so even a link to a regular file is not regular;
    // Follow::Yes reports the target's type and size.
    const auto link = *file_info(dir / "link", Follow::No);
    EXPECT_TRUE(link.exists && link.link);
    EXPECT_FALSE(link.is_regular());
    const auto followed = *file_info(dir / "link", Follow::Yes);
    EXPECT_TRUE(followed.is_regular());
    EXPECT_EQ(followed.size, 5u);
    EXPECT_TRUE(file_info(dir / "dlink", Follow::No)->link);

    // A missing path is a successful answer with exists false, not an error, which is why the
    // result can be dereferenced.
    EXPECT_FALSE(file_info(dir / "missing", Follow::No)->exists);
    EXPECT_FALSE(file_info(dir / "f.txt/below", Follow::Yes)->exists);  // parent is a file
}

TEST(FileInfo, LastWriteTimeInTicksSince1601) {
    test::TempDir dir;
    test::write_file(dir / "f", "");
    // utimensat takes the access time first and the modification time second. A tick is 100 ns, so
    // 123,456,789 ns gives 1,234,567 ticks and the last 89 ns are dropped.
    struct timespec times[2] = {{0, 0}, {1'000'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    EXPECT_EQ(file_info(dir / "f", Follow::Yes)->modified, 116444736000000000ULL + 10'000'000'000'000'000ULL + 1'234'567ULL);

    // Times before 1970 are ordinary ticks; the 1970 cut-off belongs to the callers.
    times[1] = {-315619200, 0};  // 1960-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    EXPECT_EQ(file_info(dir / "f", Follow::Yes)->modified, (11644473600ULL - 315619200ULL) * 10'000'000ULL);

    // File systems here cannot store times before 1601, so the clamp is checked on the conversion.
    EXPECT_EQ(linux_detail::ticks_from_timespec({-11644473601LL, 999'999'999}), 0u);
    // The value above lies one nanosecond before 1601 and clamps to 0; this one lies 100 ns after
    // it, exactly one tick.
    EXPECT_EQ(linux_detail::ticks_from_timespec({-11644473600LL, 100}), 1u);
}

TEST(ReplaceFile, ReplacesTargetAndNamesItOnFailure) {
    test::TempDir dir;
    test::write_file(dir / "new", "new");
    test::write_file(dir / "target", "old");
    ASSERT_TRUE(replace_file(dir / "new", dir / "target"));
    EXPECT_EQ(test::read_file(dir / "target"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));

    // With the source missing, the error names the target, keeps the underlying cause and leaves
    // the target's content alone.
    auto r = replace_file(dir / "missing", dir / "target");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot replace " + (dir / "target").string());
    EXPECT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(test::read_file(dir / "target"), "new");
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
    // "hello " and "world" make 6 + 5 = 11 bytes, so the first read is shorter than the buffer. At
    // the end of the file a read succeeds with 0.
    EXPECT_EQ(*f->read(buf), 11u);
    EXPECT_EQ(*f->read(buf), 0u);
    EXPECT_FALSE(File::open(dir / "missing", File::Mode::Read));
    // On Linux a plain read-only open of a directory succeeds, so File::open has to reject it
    // itself.
    EXPECT_FALSE(File::open(dir.path(), File::Mode::Read));
}

TEST(FileLock, ExclusiveUntilReleasedOrTheHolderEnds) {
    test::TempDir dir;
    const auto path = dir / "session.lock";
    auto held = FileLock::try_acquire(path);
    ASSERT_TRUE(held && *held);
    auto again = FileLock::try_acquire(path);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);  // even within the same process

    // Returns the child's wait status: exit code 0 for lock taken, 1 for refused, 2 for an error.
    // _exit keeps the child from running the test program's exit handlers.
    const auto in_child = [&](bool die_holding) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto lock = FileLock::try_acquire(path);
            if (!lock) ::_exit(2);
            // SIGKILL runs no destructors, so only the system can release the lock.
            if (die_holding && *lock) ::kill(::getpid(), SIGKILL);
            ::_exit(*lock ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    };
    EXPECT_EQ(WEXITSTATUS(in_child(false)), 1);  // refused in another process

    *held = std::nullopt;
    EXPECT_TRUE(WIFSIGNALED(in_child(true)));  // taken, and the holder killed
    auto after = FileLock::try_acquire(path);
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after);

    // A lock file that cannot be created is an error, unlike a lock held elsewhere, which is a
    // success with an empty optional.
    EXPECT_FALSE(FileLock::try_acquire(dir / "missing/session.lock"));
}

TEST(Directories, CreateAndRemoveTreesWithoutFollowingLinks) {
    test::TempDir dir;
    test::TempDir outside;
    test::write_file(outside / "keep.txt", "keep");
    ASSERT_TRUE(create_directory_tree(dir / "a/b/c"));
    ASSERT_TRUE(create_directory_tree(dir / "a/b/c"));
    // The link leads out of the tree: remove_tree must delete the link and leave its target's
    // content.
    std::filesystem::create_directory_symlink(outside.path(), dir / "a/b/out");
    ASSERT_TRUE(remove_tree(dir / "a"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));
    EXPECT_TRUE(remove_tree(dir / "a"));  // already gone
    test::write_file(dir / "file", "");
    EXPECT_FALSE(create_directory_tree(dir / "file/sub"));
}

}  // namespace
}  // namespace kestrum::platform
