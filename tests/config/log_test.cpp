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
    log_line(launcher, LogLevel::Info, "first");
    log_line(launcher, LogLevel::Error, "second");
    const std::string text = test::read_file(launcher / "patcher.log");
    EXPECT_TRUE(std::regex_match(text, std::regex("[1-9][0-9]* \\[INFO\\] first\n[1-9][0-9]* \\[ERROR\\] second\n")))
        << text;

    std::filesystem::remove(launcher / "patcher.log");
    log_line(launcher, LogLevel::Warn, "third");
    EXPECT_TRUE(test::read_file(launcher / "patcher.log").ends_with(" [WARN] third\n"));
}

TEST(LogLine, FailuresAreSilent) {
    test::TempDir dir;
    test::write_file(dir / "file", "");
    log_line(dir / "file", LogLevel::Info, "launcher dir is a file");           // cannot be created
    std::filesystem::create_directories(dir / "d/patcher.log");
    log_line(dir / "d", LogLevel::Info, "log path is a directory");               // cannot be opened
    SUCCEED();
}

TEST(LogLine, ConcurrentEntriesNeverInterleave) {
    test::TempDir dir;
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) log_line(dir.path(), LogLevel::Info, "thread " + std::to_string(t) + std::string(300, 'x'));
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
