// Command lines, starting programs and the process list, checked through the interface alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/path_text.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace kestrum::platform {
namespace {

TEST(WindowsCommandLine, QuotesEachArgumentByTheRule) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {R"(C:\Games\)", R"(C:\Games\)"},  // nothing to quote: trailing backslashes stay single
        {"line\nbreak", "line\nbreak"},     // only space and tab separate
        {"", R"("")"},
        {"two words", R"("two words")"},
        {"tab\there", "\"tab\there\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(")", R"("\"")"},
        {R"(a\"b)", R"("a\\\"b")"},           // n backslashes before a quote: 2n + 1
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(dir with space\)", R"("dir with space\\")"},  // n at the end: 2n before the closing quote
        {R"(dir with space\\)", R"("dir with space\\\\")"},
        {R"(a\b c\\d)", R"("a\b c\\d")"},     // before any other character: unchanged
    };
    for (const auto& [arg, quoted] : cases) EXPECT_EQ(quote_windows_argument(arg), quoted) << arg;

    EXPECT_EQ(build_parameters({}), "");
    EXPECT_EQ(build_parameters({""}), R"("")");
    EXPECT_EQ(build_parameters({"-a", "b c", "", "d"}), R"(-a "b c" "" d)");
}

TEST(WindowsCommandLine, SplitsLikeTheCRuntime) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {" \t ", {}},
        {R"("abc" d e)", {"abc", "d", "e"}},
        {R"(a\\b d"e f"g h)", {R"(a\\b)", "de fg", "h"}},
        {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
        {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
        {R"(a"b"" c d)", {R"(ab" c d)"}},  // "" inside quotes: a literal quote, still quoted
        {R"("a""b")", {R"(a"b)"}},
        {R"(x""y)", {"xy"}},
        {R"("" "")", {"", ""}},
        {" \ta\t\tb  ", {"a", "b"}},
        {R"("open to the end\)", {R"(open to the end\)"}},
        {R"(trail\ "q\\")", {R"(trail\)", R"(q\)"}},
    };
    for (const auto& [line, args] : cases) EXPECT_EQ(split_windows_command_line(line), args) << line;
}

TEST(WindowsCommandLine, SplitUndoesBuildForEveryList) {
    const auto round_trip = [](const std::vector<std::string>& args) {
        EXPECT_EQ(split_windows_command_line(build_parameters(args)), args) << build_parameters(args);
    };
    // Every string of up to five characters over the characters that matter, alone and between others.
    constexpr std::string_view kAlphabet = "a \t\"\\";
    std::vector<std::string> strings{""};
    for (std::size_t from = 0, length = 1; length <= 5; ++length) {
        const std::size_t to = strings.size();
        for (std::size_t i = from; i < to; ++i) {
            for (const char c : kAlphabet) strings.push_back(strings[i] + c);
        }
        from = to;
    }
    for (const auto& s : strings) {
        round_trip({s});
        round_trip({s, s});
        round_trip({"x", s, ""});
    }
    std::mt19937 rng(12345);
    for (int n = 0; n < 3000; ++n) {
        std::vector<std::string> args(rng() % 5);
        for (auto& a : args) {
            const std::size_t length = rng() % 8;
            for (std::size_t i = 0; i < length; ++i) a += kAlphabet[rng() % kAlphabet.size()];
        }
        round_trip(args);
    }
}

TEST(ListProcesses, IncludesThisProcessWithItsImage) {
    const auto processes = list_processes();
    ASSERT_TRUE(processes);
    const auto self = std::find_if(processes->begin(), processes->end(),
                                   [](const ProcessEntry& p) { return p.pid == current_pid(); });
    ASSERT_NE(self, processes->end());
    EXPECT_EQ(self->image_path, *current_exe());
    EXPECT_EQ(self->exe_name, path_to_utf8(current_exe()->filename()));
}

}  // namespace
}  // namespace kestrum::platform
