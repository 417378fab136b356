/*
 * Builds the helpers that are the same on every system from the platform layer and from the few
 * functions each system supplies, such as set_env, Child::wait and other_file_system_candidates.
 * Processes are awaited through a handle or by polling, a rename probe finds a second file system,
 * and guards put environment variables back.
 */
#include "support/os.hpp"
#include "support/os_parts.hpp"

#include <system_error>
#include <thread>

#include "platform/fs.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

// Each system's own part is in support/linux and support/win32, chosen by the build.
namespace kestrum::test {

std::optional<fs::path> directory_on_another_file_system(const fs::path& from) {
    // What counts is whether the system refuses the rename, so each candidate is tried with one.
    const fs::path probe = from / ("kestrum-probe-" + std::to_string(platform::current_pid()));
    write_file(probe, "probe");
    std::optional<fs::path> found;
    for (const auto& base : other_file_system_candidates(from)) {
        std::error_code ec;
        const fs::path dir = base / ("kestrum-test-" + std::to_string(platform::current_pid()));
        // Clears what an earlier process with the same id may have left, as create_directory
        // reports false for a directory that exists.
        fs::remove_all(dir, ec);
        if (!fs::create_directory(dir, ec)) continue;
        // A failed rename selects this candidate and leaves the probe in `from`. A successful one
        // has moved the probe into `dir`, so both are reset before the next candidate.
        if (!platform::replace_file(probe, dir / "probe")) {
            found = dir;
            break;
        }
        fs::remove_all(dir, ec);
        write_file(probe, "probe");
    }
    std::error_code ec;
    fs::remove(probe, ec);
    return found;
}

Child::~Child() { (void)wait(); }

bool wait_until_ended(std::uint32_t pid, std::chrono::milliseconds timeout) {
    auto waiter = platform::ProcessWaiter::open(pid);
    // A process that cannot be opened counts as ended, while a wait that fails counts as still
    // running.
    if (!waiter) return true;
    return waiter->wait(timeout).value_or(false);
}

bool wait_until_not_running(const fs::path& exe, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A failed query counts as running, so it is retried until the deadline. The query comes
    // first, so even a zero time-out checks once.
    while (platform::is_client_running(exe).value_or(true)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::uint32_t ended_pid() {
    // Starts the test program itself with a filter that excludes every test, so it ends quickly
    // without running one.
    Child child(platform::current_exe().value(), {"--gtest_list_tests", "--gtest_filter=-*"});
    const auto pid = child.pid();
    child.wait();
    return pid;
}

EnvGuard::EnvGuard(std::string name) : name_(std::move(name)), saved_(platform::get_env(name_.c_str())) {}

// The delegated constructor saves the old value before the new one is set.
EnvGuard::EnvGuard(std::string name, const std::optional<std::string>& value) : EnvGuard(std::move(name)) {
    set_env(name_, value);
}

EnvGuard::~EnvGuard() { set_env(name_, saved_); }

}  // namespace kestrum::test
