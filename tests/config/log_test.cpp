#include "config/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::config {
namespace {

TEST(LogLine, FormatReplacesLineBreaksAndCountsSecondsSince1970) {
    const std::uint64_t t = platform::kUnixEpochTicks + 1'700'000'000ULL * 10'000'000ULL + 9'999'999ULL;
    EXPECT_EQ(format_log_line(t, LogLevel::Info, "Client launch request accepted by Windows"),
              "1700000000 [INFO] Client launch request accepted by Windows\n");
    EXPECT_EQ(format_log_line(t, LogLevel::Warn, "two\r\nwords\n"), "1700000000 [WARN] two  words \n");
    EXPECT_EQ(format_log_line(5, LogLevel::Error, "before 1970"), "0 [ERROR] before 1970\n");
}

TEST(LogLine, CreatesDirectoryAppendsAndSurvivesDeletion) {
    test::TempDir dir;
    const auto launcher = dir / "not/yet/there";
    PatcherLog log(launcher);
    log.write(LogLevel::Info, "first");
    log.write(LogLevel::Error, "second");
    const std::string text = test::read_file(launcher / "patcher.log");
    EXPECT_TRUE(std::regex_match(text, std::regex("[1-9][0-9]* \\[INFO\\] first\n[1-9][0-9]* \\[ERROR\\] second\n")))
        << text;

    std::filesystem::remove(launcher / "patcher.log");
    log.write(LogLevel::Warn, "third");
    EXPECT_TRUE(test::read_file(launcher / "patcher.log").ends_with(" [WARN] third\n"));
}

TEST(LogLine, FailuresAreSilent) {
    // Silent: nothing thrown, nothing written anywhere else, and later entries still get through.
    test::TempDir dir;
    test::write_file(dir / "file", "");
    std::filesystem::create_directories(dir / "d/patcher.log");
    EXPECT_NO_THROW(PatcherLog(dir / "file").write(LogLevel::Info, "launcher dir is a file"));  // cannot be created
    EXPECT_NO_THROW(PatcherLog(dir / "d").write(LogLevel::Info, "log path is a directory"));    // cannot be opened
    EXPECT_EQ(test::read_file(dir / "file"), "");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "d/patcher.log"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "d/patcher.log"));
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(dir.path()), {}), 3);

    PatcherLog working(dir / "ok");
    working.write(LogLevel::Info, "after the failures");
    EXPECT_TRUE(test::read_file(dir / "ok/patcher.log").ends_with(" [INFO] after the failures\n"));
}

TEST(LogLine, ConcurrentEntriesNeverInterleave) {
    test::TempDir dir;
    constexpr int kThreads = 4, kLines = 200;
    PatcherLog log(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) log.write(LogLevel::Info, "thread " + std::to_string(t) + std::string(300, 'x'));
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream in(test::read_file(dir / "patcher.log"));
    const std::regex line("[0-9]+ \\[INFO\\] thread [0-3]x{300}");
    int count = 0;
    for (std::string l; std::getline(in, l); ++count) ASSERT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace kestrum::config
