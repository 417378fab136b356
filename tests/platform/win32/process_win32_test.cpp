// The Windows implementation of processes and process-wide facts: programs started with their
// arguments and working directory, waiting for another process, the environment in UTF-8, the
// processors the process may use, and thread stacks.
#include <windows.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/path_text.hpp"
#include "platform/fs.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/thread.hpp"
#include "platform/win32/win32_util.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kChildVariable = L"KESTRUM_TEST_CHILD";

// Started by the tests below with kChildVariable set, this program records how it was started and
// ends before any test runs: "child-{pid}.txt" in its working directory holds that directory, then
// one argument per line (as the C runtime's rule splits them); "child-{pid}.done" follows. With
// "--linger" first it waits 1.5 s before the .done file.
const bool kIsChild = [] {
    if (GetEnvironmentVariableW(kChildVariable, nullptr, 0) == 0) return false;
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string record = path_to_utf8(*current_directory()) + "\n";
    for (int i = 1; i < count; ++i) record += win32::utf8_lossy(args[i]) + "\n";
    const std::wstring stem = L"child-" + std::to_wstring(GetCurrentProcessId());
    if (auto out = File::open(stem + L".tmp", File::Mode::Truncate)) (void)out->write_all(record);
    (void)replace_file(stem + L".tmp", stem + L".txt");
    if (count > 1 && std::wstring_view(args[1]) == L"--linger") Sleep(1500);
    (void)File::open(stem + L".done", File::Mode::Truncate);
    ExitProcess(0);
}();

struct Record {
    std::uint32_t pid = 0;
    std::vector<std::string> lines;  // the working directory, then the arguments
};

// The first record in `dir` with the given ending (".txt": started, ".done": finished).
std::optional<Record> wait_for_record(const Path& dir, std::string_view ending) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : list_directory(dir).value_or(std::vector<DirEntry>{})) {
            if (!entry.name.starts_with("child-") || !entry.name.ends_with(ending)) continue;
            const std::string id = entry.name.substr(6, entry.name.size() - 6 - ending.size());
            Record record{static_cast<std::uint32_t>(std::stoul(id)), {}};
            const std::string text = read_file(dir / path_from_utf8("child-" + id + ".txt"), 1 << 16).value_or("");
            for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
                record.lines.push_back(text.substr(start, end - start));
            }
            return record;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Sets the child marker for the programs started while it lives; they inherit the environment.
class AsChild {
public:
    AsChild() { SetEnvironmentVariableW(kChildVariable, L"1"); }
    ~AsChild() { SetEnvironmentVariableW(kChildVariable, nullptr); }
};

const std::vector<std::string> kArgs = {"one", "two three", "", "fo\"ur", "Grüße 漢字", R"(trail\)", R"(a\\"b)"};

TEST(SpawnDetached, PassesArgumentsAndWorkingDirectory) {
    ASSERT_FALSE(kIsChild);
    test::TempDir tmp;
    const Path work = tmp.path() / path_from_utf8("wörk dir");
    ASSERT_TRUE(create_directory_tree(work));
    {
        const AsChild child;
        const Status started = spawn_detached(*current_exe(), kArgs, work);
        ASSERT_TRUE(started) << started.error().chain();
    }
    const auto record = wait_for_record(work, ".done");
    ASSERT_TRUE(record);
    std::vector<std::string> expected = {path_to_utf8(work)};
    expected.insert(expected.end(), kArgs.begin(), kArgs.end());
    EXPECT_EQ(record->lines, expected);

    const Status missing = spawn_detached(tmp.path() / L"missing.exe", {}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST(ProcessWaiter, TimesOutWhileTheProcessRunsThenSeesItEnd) {
    test::TempDir tmp;
    {
        const AsChild child;
        ASSERT_TRUE(spawn_detached(*current_exe(), {"--linger"}, tmp.path()));
    }
    const auto started = wait_for_record(tmp.path(), ".txt");
    ASSERT_TRUE(started);
    auto waiter = ProcessWaiter::open(started->pid);
    ASSERT_TRUE(waiter);
    EXPECT_EQ(waiter->wait(50ms), false);
    EXPECT_EQ(waiter->wait(20s), true);
    EXPECT_TRUE(file_info(tmp.path() / (L"child-" + std::to_wstring(started->pid) + L".done"), Follow::No)->exists);

    EXPECT_FALSE(ProcessWaiter::open(0));
}

TEST(ShellOpen, StartsTheProgramOrGivesTheShellsCode) {
    test::TempDir tmp;
    {
        const AsChild child;
        EXPECT_GT(shell_open(*current_exe(), build_parameters(kArgs), tmp.path()), 32);
    }
    const auto record = wait_for_record(tmp.path(), ".done");
    ASSERT_TRUE(record);
    std::vector<std::string> expected = {path_to_utf8(tmp.path())};
    expected.insert(expected.end(), kArgs.begin(), kArgs.end());
    EXPECT_EQ(record->lines, expected);

    EXPECT_EQ(shell_open(tmp.path() / L"missing.exe", "", tmp.path()), 2);
    EXPECT_EQ(shell_open(Path(), "", tmp.path()), 2);
}

TEST(ListProcesses, NamesAProcessByItsExecutable) {
    const auto processes = list_processes();
    ASSERT_TRUE(processes) << processes.error().chain();
    const auto self = std::ranges::find(*processes, current_pid(), &ProcessEntry::pid);
    ASSERT_NE(self, processes->end());
    ASSERT_TRUE(self->image_path);
    EXPECT_EQ(*self->image_path, *current_exe());
    EXPECT_EQ(self->exe_name, path_to_utf8(current_exe()->filename()));
    EXPECT_TRUE(self->exe_name.ends_with(".exe")) << self->exe_name;
}

TEST(Environment, TellsEmptyFromUnsetInUtf8) {
    const struct {
        const char* name;
        const wchar_t* wide_name;
        const wchar_t* set;  // nullptr: unset
        std::optional<std::string> expected;
    } cases[] = {
        {"KESTRUM_TEST_VAR", L"KESTRUM_TEST_VAR", L"", ""},
        {"KESTRUM_TEST_VAR", L"KESTRUM_TEST_VAR", nullptr, std::nullopt},
        {"KESTRUM_TEST_VAR", L"KESTRUM_TEST_VAR", L"Grüße 漢字", "Grüße 漢字"},
        {"KESTRUM_TËST", L"KESTRUM_TËST", L"ë", "ë"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SetEnvironmentVariableW(c.wide_name, c.set) || c.set == nullptr);
        SetLastError(ERROR_ENVVAR_NOT_FOUND);  // left behind by an earlier failure on this thread
        EXPECT_EQ(get_env(c.name), c.expected) << c.name;
        SetEnvironmentVariableW(c.wide_name, nullptr);
    }
    // Longer than the first buffer.
    const std::wstring long_value(5000, L'x');
    ASSERT_TRUE(SetEnvironmentVariableW(L"KESTRUM_TEST_VAR", long_value.c_str()));
    EXPECT_EQ(get_env("KESTRUM_TEST_VAR"), std::string(5000, 'x'));
    SetEnvironmentVariableW(L"KESTRUM_TEST_VAR", nullptr);
    EXPECT_FALSE(get_env("not\xFFutf8"));
}

// Uses about `bytes` of stack, in frames the compiler cannot fold away.
[[gnu::noinline]] std::size_t use_stack(std::size_t bytes) {
    volatile char frame[64 * 1024];
    frame[0] = static_cast<char>(bytes);
    frame[sizeof frame - 1] = 1;
    return bytes <= sizeof frame ? frame[0] + frame[sizeof frame - 1] : use_stack(bytes - sizeof frame) + frame[0];
}

TEST(UsableCores, FollowTheProcessAffinity) {
    DWORD_PTR process_mask = 0, system_mask = 0;
    ASSERT_NE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask), 0);
    ASSERT_NE(process_mask, 0u);
    const DWORD_PTR lowest = process_mask & (~process_mask + 1);
    ASSERT_NE(SetProcessAffinityMask(GetCurrentProcess(), lowest), 0);
    const unsigned seen = usable_cores();
    ASSERT_NE(SetProcessAffinityMask(GetCurrentProcess(), process_mask), 0);
    EXPECT_EQ(seen, 1u);
}

TEST(Thread, RunsWithTheStackAsked) {
    // Far beyond the 1-2 MiB a thread gets by default: the run fails hard unless the size is used.
    bool ran = false;
    const Status done = run_on_thread_with_stack(32 << 20, [&] { ran = use_stack(16 << 20) > 0; });
    ASSERT_TRUE(done) << done.error().chain();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kestrum::platform
