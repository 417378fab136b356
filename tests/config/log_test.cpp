/*
 * Pins down the patcher's log, from the text of one line to the files on disk. A message is cut to
 * a bound, flattened to one line and appended to patcher.log in the launcher directory, which is
 * created when absent; at the size limit the current file becomes patcher.log.1. The tests read
 * the files back from temporary directories, also after a deletion, with something in the way of
 * the path, and with several threads writing. A second kind of log asks for its directory at each
 * entry and drops the entry when there is none.
 */
#include "config/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/text.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::config {
namespace {

TEST(LogLine, FormatReplacesLineBreaksAndCountsSecondsSince1970) {
    // One tick short of the next second: 9,999,999 of 10,000,000. The expected 1700000000
    // therefore shows that the fraction is cut off, not rounded up.
    const std::uint64_t t = platform::kUnixEpochTicks + 1'700'000'000ULL * 10'000'000ULL + 9'999'999ULL;
    EXPECT_EQ(format_log_line(t, LogLevel::Info, "Client launch request accepted by Windows"),
              "1700000000 [INFO] Client launch request accepted by Windows\n");
    // Each CR and each LF turns into one space, so "\r\n" leaves two and the trailing "\n" leaves
    // one before the line's own end.
    EXPECT_EQ(format_log_line(t, LogLevel::Warn, "two\r\nwords\n"), "1700000000 [WARN] two  words \n");
    // Tick 5 lies before the Unix epoch, where an unsigned subtraction would wrap to a huge
    // number; the result stays at 0.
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
    // The same log object must start a new file, so it cannot depend on the one it wrote to before
    // the deletion.
    log.write(LogLevel::Warn, "third");
    EXPECT_TRUE(test::read_file(launcher / "patcher.log").ends_with(" [WARN] third\n"));
}

TEST(LogLine, AHostileMessageIsCutAndTheLogRollsOver) {
    // A server-made message as long as it likes costs one bounded line.
    const std::string number(32'000'000, '7');
    // The marker gives the full length before the cut: 15 bytes of "invalid value: " and
    // 32,000,000 digits make 32000015.
    const std::string line = format_log_line(5, LogLevel::Error, "invalid value: " + number);
    // The 64 bytes on top leave room for the time, the level and the cut marker.
    EXPECT_LE(line.size(), kMaxLogMessageBytes + 64);
    EXPECT_TRUE(line.ends_with("\u2026[32000015 bytes]\n")) << line.substr(line.size() - 40);
    // Never half a UTF-8 sequence.
    EXPECT_EQ(excerpt(std::string(63, 'a') + "\u0103bc", 64), std::string(63, 'a') + "\u2026[67 bytes]");
    EXPECT_EQ(excerpt("short"), "short");

    // The newest entries are kept, the one file before them too, nothing more.
    test::TempDir dir;
    // An entry takes about 67 bytes, so some 14 fit into 1000 and a hundred entries roll the file
    // over several times.
    PatcherLog log(dir.path(), 1000);
    for (int i = 0; i < 100; ++i) log.write(LogLevel::Info, "entry " + std::to_string(i) + std::string(40, '.'));
    const std::string now = test::read_file(dir / "patcher.log");
    const std::string before = test::read_file(dir / "patcher.log.1");
    EXPECT_LE(now.size(), 1000u);
    EXPECT_LE(before.size(), 1000u);
    // The two files hold the last entries without a gap.
    const auto numbers = [](const std::string& text) {
        std::vector<int> out;
        const std::regex entry("entry ([0-9]+)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
            out.push_back(std::stoi((*it)[1]));
        }
        return out;
    };
    const auto in_now = numbers(now), in_before = numbers(before);
    ASSERT_FALSE(in_now.empty());
    ASSERT_FALSE(in_before.empty());
    EXPECT_EQ(in_now.back(), 99);
    // Old file's last number plus one is the new file's first: no entry is lost or written twice
    // at the roll-over.
    EXPECT_EQ(in_before.back() + 1, in_now.front());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

TEST(LogLine, TheBoundHoldsWhateverIsInTheWay) {
    // A directory under the old log's name: the roll-over cannot take place, and the log starts
    // again instead of growing on.
    test::TempDir dir;
    // The child directory keeps patcher.log.1 from being empty, so a plain remove or a rename onto
    // it fails.
    std::filesystem::create_directories(dir / "patcher.log.1/kept");
    PatcherLog log(dir.path(), 1000);
    for (int i = 0; i < 100; ++i) log.write(LogLevel::Info, "entry " + std::to_string(i) + std::string(40, '.'));
    const std::string now = test::read_file(dir / "patcher.log");
    EXPECT_LE(now.size(), 1000u);
    EXPECT_TRUE(now.ends_with("entry 99" + std::string(40, '.') + "\n"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "patcher.log.1/kept"));
}

TEST(LogLine, AHardLinkAtTheLogsNameIsNotAppendedTo) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "launcher");
    test::write_file(dir / "outside", "outside\n");
    // Both names now lead to the same content, so an append through patcher.log would show up in
    // "outside".
    std::filesystem::create_hard_link(dir / "outside", dir / "launcher/patcher.log");
    PatcherLog log(dir / "launcher");
    log.write(LogLevel::Info, "entry");
    EXPECT_EQ(test::read_file(dir / "outside"), "outside\n");
    // Once the link is out of the way, the second entry has to join the first instead of replacing
    // the file again.
    log.write(LogLevel::Info, "next");
    const std::string text = test::read_file(dir / "launcher/patcher.log");
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]+ \\[INFO\\] entry\n[0-9]+ \\[INFO\\] next\n"))) << text;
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
    // Three entries: file, d and d/patcher.log. A substitute log anywhere in the tree would raise
    // the count.
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(dir.path()), {}), 3);

    PatcherLog working(dir / "ok");
    working.write(LogLevel::Info, "after the failures");
    EXPECT_TRUE(test::read_file(dir / "ok/patcher.log").ends_with(" [INFO] after the failures\n"));
}

TEST(LogLine, TheLauncherDirectoryIsAskedForEveryEntry) {
    test::TempDir dir;
    Result<std::filesystem::path> where = dir / "first";
    int asked = 0;
    // The lambda holds a reference to "where", so each assignment below changes what the next
    // entry is told.
    LauncherDirLog log([&] {
        ++asked;
        return where;
    });
    log.write(LogLevel::Info, "one");
    where = std::unexpected(Error("no launcher directory"));
    log.write(LogLevel::Warn, "dropped");
    where = dir / "second";
    log.write(LogLevel::Error, "two");
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(std::regex_match(test::read_file(dir / "first/patcher.log"), std::regex("[0-9]+ \\[INFO\\] one\n")));
    EXPECT_TRUE(std::regex_match(test::read_file(dir / "second/patcher.log"), std::regex("[0-9]+ \\[ERROR\\] two\n")));
    // first, second and a patcher.log in each; the dropped entry has left nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(dir.path()), {}), 4);
}

TEST(LogLine, ConcurrentEntriesNeverInterleave) {
    test::TempDir dir;
    constexpr int kThreads = 4, kLines = 200;
    // The 800 lines come to roughly 260 KB. The count at the end holds while the default size
    // limit is above that, since a roll-over would move lines into patcher.log.1.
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
