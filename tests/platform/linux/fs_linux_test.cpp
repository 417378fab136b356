// The Linux implementation of the file-system seam: times from the kernel, and locks across
// processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs.hpp"
#include "platform/linux/ticks.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::platform {
namespace {

TEST(FileInfo, LastWriteTimeInTicksSince1601) {
    test::TempDir dir;
    test::write_file(dir / "f", "");
    struct timespec times[2] = {{0, 0}, {1'000'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    EXPECT_EQ(file_info(dir / "f", Follow::Yes)->modified, 116444736000000000ULL + 10'000'000'000'000'000ULL + 1'234'567ULL);

    // Times before 1970 are ordinary ticks; the 1970 cut-off belongs to the callers.
    times[1] = {-315619200, 0};  // 1960-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    EXPECT_EQ(file_info(dir / "f", Follow::Yes)->modified, (11644473600ULL - 315619200ULL) * 10'000'000ULL);

    // File systems here cannot store times before 1601, so the clamp is checked on the conversion.
    EXPECT_EQ(linux_detail::ticks_from_timespec({-11644473601LL, 999'999'999}), 0u);
    EXPECT_EQ(linux_detail::ticks_from_timespec({-11644473600LL, 100}), 1u);
}

TEST(FileLock, RefusedToAnotherProcessAndFreedWhenTheHolderIsKilled) {
    test::TempDir dir;
    const auto path = dir / "session.lock";
    auto held = FileLock::try_acquire(path);
    ASSERT_TRUE(held && *held);

    const auto in_child = [&](bool die_holding) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto lock = FileLock::try_acquire(path);
            if (!lock) ::_exit(2);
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
}

// Linux lets anyone flush a file system, so the flush is never refused here.
TEST(SyncFileSystem, FlushesForAnyUser) {
    test::TempDir dir;
    const auto synced = sync_file_system(dir.path());
    EXPECT_TRUE(synced) << synced.error().chain();
}

}  // namespace
}  // namespace kestrum::platform
