#include <windows.h>
#include <malloc.h>

#include <bit>

#include "platform/error.hpp"
#include "platform/system.hpp"
#include "win32_util.hpp"

namespace kestrum::platform {

std::uint64_t precise_time() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

std::optional<std::string> get_env(const char* name) {
    const auto wide_name = win32::wide_from_utf8(name);
    if (!wide_name) return std::nullopt;
    std::wstring value(256, L'\0');
    for (;;) {
        // An empty value also returns 0, without setting an error of its own.
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return win32::utf8_lossy(value);
        }
        value.resize(n);  // too small: n counts the terminator
    }
}

Result<std::filesystem::path> current_exe() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return fail(os_error(static_cast<int>(GetLastError())));
        // A full buffer means a cut name; a long path has room for 32,767 characters.
        if (n < path.size()) {
            path.resize(n);
            return std::filesystem::path(std::move(path));
        }
        if (path.size() > 32768) return fail(os_error(ERROR_INSUFFICIENT_BUFFER));
        path.resize(path.size() * 4);
    }
}

std::uint32_t current_pid() { return GetCurrentProcessId(); }

unsigned usable_cores() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    // Both masks are 0 for a process whose threads span processor groups: then it may use them all.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != 0 && process_mask != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
    }
    const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return all > 0 ? static_cast<unsigned>(all) : 1u;
}

bool stdout_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

Result<std::filesystem::path> current_directory() {
    std::wstring path;
    for (;;) {
        const DWORD needed = GetCurrentDirectoryW(0, nullptr);
        if (needed == 0) return fail(os_error(static_cast<int>(GetLastError())));
        path.resize(needed);
        const DWORD n = GetCurrentDirectoryW(needed, path.data());
        if (n == 0) return fail(os_error(static_cast<int>(GetLastError())));
        // Another thread may have changed it to a longer one in between.
        if (n < needed) {
            path.resize(n);
            return std::filesystem::path(std::move(path));
        }
    }
}

void release_free_memory() { _heapmin(); }

}  // namespace kestrum::platform
