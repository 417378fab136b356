/*
 * Starts, lists and waits for Windows processes through the Win32 API, converting between the
 * UTF-8 strings callers use and the UTF-16 the system expects. Spawning and shell opening keep no
 * hold on what they start. Waiting is a separate path that begins with a pid, such as one from the
 * process list, and keeps a handle open between waits. Failures are mostly read from the thread's
 * last-error code, so that read has to come straight after the failing call.
 */
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <climits>

#include "platform/error.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"
#include "win32_util.hpp"

namespace kestrum::platform {

namespace {

Error last_error() { return os_error(static_cast<int>(GetLastError())); }

// The full path of a process's executable; nullopt when the process cannot be opened or read
// (protected processes, ones that have ended).
std::optional<std::wstring> image_of(DWORD pid) {
    const Descriptor process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return std::nullopt;
    // The buffer grows fourfold from 260 characters: 1040, 4160, 16640, 66560. The last is beyond
    // the longest path Windows allows, so a shortage there ends the loop.
    std::wstring image(MAX_PATH, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(image.size());
        if (QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) {
            // On success size holds the length without the terminator, so this trims the unused
            // tail.
            image.resize(size);
            return image;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || image.size() >= 32768) return std::nullopt;
        image.resize(image.size() * 4);
    }
}

}  // namespace

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& working_dir) {
    KS_TRY_ASSIGN(const std::string name, win32::utf8_from_wide(program.native()));
    // The program comes first on the command line because the child takes the first item as its
    // own name, not as an argument.
    std::string line = quote_windows_argument(name);
    if (!args.empty()) line += " " + build_parameters(args);
    // CreateProcessW may write into the command line, so it needs a modifiable buffer.
    KS_TRY_ASSIGN(std::wstring command, win32::wide_from_utf8(line));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // A new process group, so that a console program started from here does not receive this
    // console's Ctrl+C; no handles are inherited, so none of ours stays open in the child.
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &started)) {
        return fail(last_error());
    }
    // Closing these handles does not end the child; it only gives up our references to it.
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return {};
}

Result<std::vector<ProcessEntry>> list_processes() {
    const Descriptor snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return fail(last_error());
    std::vector<ProcessEntry> out;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot.get(), &entry)) {
        if (GetLastError() == ERROR_NO_MORE_FILES) return out;
        return fail(last_error());
    }
    do {
        ProcessEntry process;
        process.pid = entry.th32ProcessID;
        if (auto image = image_of(entry.th32ProcessID)) {
            std::filesystem::path path(std::move(*image));
            if (auto name = win32::utf8_from_wide(path.filename().native())) {
                process.exe_name = std::move(*name);
                process.image_path = std::move(path);
            }
        }
        // Without a readable image or a convertible file name, the entry stays in the list with
        // the snapshot's bare name and no path.
        if (!process.image_path) process.exe_name = win32::utf8_lossy(entry.szExeFile);
        out.push_back(std::move(process));
    } while (Process32NextW(snapshot.get(), &entry));
    // Process32NextW returns false both at the end of the list and on failure; a failure discards
    // the entries gathered so far.
    if (GetLastError() != ERROR_NO_MORE_FILES) return fail(last_error());
    return out;
}

// Windows keeps no execute bits: whatever the patch installed can run.
void allow_execution(const std::filesystem::path&) {}

// Returns a ShellExecute-style code even for failures found before the call, so callers need only
// test for a value above 32.
int shell_open(const std::filesystem::path& program, const std::string& parameters,
               const std::filesystem::path& working_dir) {
    constexpr int kFileNotFound = 2;
    constexpr int kOutOfResources = 0;
    if (program.empty()) return kFileNotFound;
    const auto wide_parameters = win32::wide_from_utf8(parameters);
    if (!wide_parameters) return kOutOfResources;
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", program.c_str(), wide_parameters->empty() ? nullptr : wide_parameters->c_str(),
                      working_dir.empty() ? nullptr : working_dir.c_str(), SW_SHOWNORMAL);
    // Not a real instance handle: a number, above 32 on success.
    const auto code = reinterpret_cast<INT_PTR>(result);
    // A plain cast could turn a large success value into a small error code: 0x100000005 would
    // become 5, but is clamped to INT_MAX.
    return static_cast<int>(std::clamp<INT_PTR>(code, INT_MIN, INT_MAX));
}

std::optional<ProcessWaiter> ProcessWaiter::open(std::uint32_t pid) {
    Descriptor process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process.valid()) return std::nullopt;
    return ProcessWaiter(std::move(process));
}

// True means the process has ended, false that time ran out. A zero or negative timeout just
// polls.
Result<bool> ProcessWaiter::wait(std::chrono::milliseconds timeout) {
    // INFINITE is one more than the longest finite wait.
    const auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 0, INFINITE - 1));
    switch (WaitForSingleObject(fd_.get(), ms)) {
        case WAIT_OBJECT_0: return true;
        case WAIT_TIMEOUT: return false;
        default: return fail(last_error());
    }
}

}  // namespace kestrum::platform
