// What the tests need of Windows beyond the platform seam (support/os.hpp).
#include "support/os.hpp"
#include "support/os_parts.hpp"

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <cwchar>
#include <stdexcept>

#include "common/path_text.hpp"
#include "platform/launch.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::test {

namespace {

std::wstring wide(const std::string& text) { return path_from_utf8(text).native(); }

// The quoted executable path comes first because the started program takes the first item of its
// command line as argv[0].
std::wstring command_line(const fs::path& exe, const std::vector<std::string>& args) {
    std::string line = platform::quote_windows_argument(path_to_utf8(exe));
    if (!args.empty()) line += " " + platform::build_parameters(args);
    return wide(line);
}

// Opens a file whose handle a child can inherit, which the TRUE in the security attributes allows.
// Writing empties or creates the file, while reading needs it to exist. The caller closes the
// handle.
HANDLE inheritable_file(const fs::path& path, bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path_to_utf8(path));
    return h;
}

// Starts a program and hands its process handle to the caller, who must close it. An empty cwd
// leaves the child in this process's working directory.
PROCESS_INFORMATION start(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
                          STARTUPINFOW* si, bool inherit) {
    // CreateProcessW may write into the command line it is given, so this has to be a modifiable
    // string of our own.
    std::wstring line = command_line(exe, args);
    PROCESS_INFORMATION pi{};
    // Under wine, a start among hundreds in a row now and then fails with ERROR_INTERNAL_ERROR
    // while the wine server is busy; the same start succeeds a moment later.
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, inherit, CREATE_UNICODE_ENVIRONMENT, nullptr,
                           cwd.empty() ? nullptr : cwd.c_str(), si, &pi)) {
            break;
        }
        const DWORD error = GetLastError();
        // Any other error throws at once. This one gets five attempts, with pauses of 200, 400,
        // 600 and 800 ms between them, two seconds in all.
        if (error != ERROR_INTERNAL_ERROR || attempt == 5) {
            throw std::runtime_error("cannot start " + path_to_utf8(exe) + " (error " + std::to_string(error) + ")");
        }
        Sleep(200 * attempt);
    }
    CloseHandle(pi.hThread);
    return pi;
}

// Waits with no time limit. A crash code above the int range comes out negative: 0xC0000005 gives
// -1073741819.
int exit_status(HANDLE process) {
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) return -1;
    return static_cast<int>(code);
}

}  // namespace

// Runs a program to its end with its standard streams tied to files in scratch. Files, unlike
// pipes, cannot fill up and block a child that nobody reads from while we wait. The file names are
// fixed, so runs that overlap need separate scratch directories.
ProgramRun run_program(const fs::path& exe, const std::vector<std::string>& args, const fs::path& scratch,
                       const fs::path& cwd) {
    const fs::path out = scratch / "program.out", err = scratch / "program.err", in = scratch / "program.in";
    // An empty input file gives a program that reads its standard input an immediate end of file.
    write_file(in, "");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inheritable_file(in, false);
    si.hStdOutput = inheritable_file(out, true);
    si.hStdError = inheritable_file(err, true);
    ProgramRun r;
    try {
        const PROCESS_INFORMATION pi = start(exe, args, cwd, &si, true);
        r.status = exit_status(pi.hProcess);
        CloseHandle(pi.hProcess);
    } catch (...) {
        CloseHandle(si.hStdInput), CloseHandle(si.hStdOutput), CloseHandle(si.hStdError);
        throw;
    }
    CloseHandle(si.hStdInput), CloseHandle(si.hStdOutput), CloseHandle(si.hStdError);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

Child::Child(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    const PROCESS_INFORMATION pi = start(exe, args, cwd, &si, false);
    pid_ = pi.dwProcessId;
    // The handle stays open for wait(), and as long as it is open Windows does not give the pid to
    // another process.
    handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
}

int Child::wait() {
    // The first call closes the handle, so later calls must return the stored status and not touch
    // the handle again.
    if (!waited_) {
        HANDLE h = reinterpret_cast<HANDLE>(handle_);
        status_ = exit_status(h);
        CloseHandle(h);
        waited_ = true;
    }
    return status_;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    // The C runtime keeps its own copy, which getenv and child processes started through it read.
    // It cannot hold an empty value and removes the variable from the system's block too, so the
    // system's block is set after it.
    _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
    // A null pointer removes the variable, while an empty text keeps it with an empty value.
    SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

void set_modified_time(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, so this works on
    // directories as well as files.
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path_to_utf8(path));
    // File times count steps of 100 ns, so 1 s and 500 ns make 10000005 ticks before the epoch
    // offset is added, and anything finer is dropped. A time before 1970 wraps as unsigned, and
    // adding the offset brings it back into range.
    const std::uint64_t ticks = static_cast<std::uint64_t>(seconds * 10000000 + nanoseconds / 100) + platform::kUnixEpochTicks;
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    const BOOL ok = SetFileTime(h, nullptr, nullptr, &ft);
    CloseHandle(h);
    if (!ok) throw std::runtime_error("cannot set the time of " + path_to_utf8(path));
}

// A pid that cannot be opened, such as one already gone, is ignored. Termination is only requested
// here, so a caller that needs the process gone must wait for it.
void kill_process(std::uint32_t pid) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (h == nullptr) return;
    TerminateProcess(h, 1);
    CloseHandle(h);
}

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

fs::path fast_scratch_root() { return fs::temp_directory_path(); }

// Gives the text as a program writing in the C runtime's text mode puts it out: "a\nb" becomes
// "a\r\nb".
std::string output_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

namespace {

bool is_reparse_point(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass for a reparse point.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The Windows path of a host path under wine; nullopt elsewhere.
std::optional<fs::path> wine_dos_path(const char* unix_path) {
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return std::nullopt;
    using Convert = WCHAR* (*)(const char*);
    const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "wine_get_dos_file_name")));
    if (convert == nullptr) return std::nullopt;
    WCHAR* name = convert(unix_path);
    if (name == nullptr) return std::nullopt;
    fs::path path(name);
    // The name was allocated on the process heap and is ours to free; path already holds its own
    // copy.
    HeapFree(GetProcessHeap(), 0, name);
    return path;
}

}  // namespace

std::vector<fs::path> other_file_system_candidates(const fs::path& from) {
    std::vector<fs::path> out;
    if (auto shm = wine_dos_path("/dev/shm")) out.push_back(std::move(*shm));
    std::wstring drives(512, L'\0');
    // The call returns the number of characters written, so drives C and D give 8: two roots of
    // three characters, each with its null. The string's own terminator then ends the loop below,
    // and a result of 0 leaves nothing to walk.
    drives.resize(GetLogicalDriveStringsW(static_cast<DWORD>(drives.size()), drives.data()));
    const std::wstring own = fs::absolute(from).root_name().native();
    for (const wchar_t* root = drives.c_str(); *root != L'\0'; root += std::wcslen(root) + 1) {
        const UINT type = GetDriveTypeW(root);
        if (type != DRIVE_FIXED && type != DRIVE_RAMDISK) continue;
        // Skips the drive that holds `from`, ignoring case because drive letters may be written
        // either way.
        if (CompareStringOrdinal(fs::path(root).root_name().c_str(), -1, own.c_str(), -1, TRUE) == CSTR_EQUAL) continue;
        out.emplace_back(root);
    }
    return out;
}

// A junction at `at` (made here as an empty directory) to the directory `target`, in the layout
// the system's own tools write.
bool make_junction(const fs::path& target, const fs::path& at) {
    // The first 8 bytes are the general reparse header, which data_length does not count. The name
    // offsets are in bytes from the end of this struct, where both names follow.
    struct MountPoint {
        DWORD tag;
        WORD data_length;
        WORD reserved;
        WORD substitute_offset;
        WORD substitute_length;
        WORD print_offset;
        WORD print_length;
    };
    const std::wstring print = target.native();
    const std::wstring substitute = L"\\??\\" + print;
    const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<BYTE> buffer(sizeof(MountPoint) + names);
    // For the target C:\t the substitute name has 8 characters and the print name 4. That gives
    // lengths of 16 and 8 bytes without the nulls, a print offset of 18, 28 bytes of names, a
    // buffer of 44 and a data length of 36.
    const MountPoint head{IO_REPARSE_TAG_MOUNT_POINT,
                          static_cast<WORD>(buffer.size() - 8),
                          0,
                          0,
                          static_cast<WORD>(substitute.size() * sizeof(wchar_t)),
                          static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t)),
                          static_cast<WORD>(print.size() * sizeof(wchar_t))};
    std::memcpy(buffer.data(), &head, sizeof head);
    std::memcpy(buffer.data() + sizeof head, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + sizeof head + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));

    // Fails if anything already exists at `at`, so the removal further down only ever meets the
    // directory made here.
    if (!CreateDirectoryW(at.c_str(), nullptr)) return false;
    const HANDLE dir = CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD returned = 0;
    const bool set = dir != INVALID_HANDLE_VALUE &&
                     DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                     nullptr, 0, &returned, nullptr);
    if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
    if (set && is_reparse_point(at)) return true;
    RemoveDirectoryW(at.c_str());
    return false;
}

bool make_link(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    const bool directory = fs::is_directory(target, ec);
    // Windows does not follow a symbolic link whose stored target has forward slashes.
    const fs::path to = fs::path(target).make_preferred();
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    // Wine answers success without making anything, so the link itself is what counts.
    if (CreateSymbolicLinkW(link.c_str(), to.c_str(), flags) && is_reparse_point(link)) return true;
    // A junction needs no symbolic link privilege, but it works only for directories and stores an
    // absolute path. A file target, or a missing one, therefore has no fallback.
    return directory && make_junction(fs::absolute(to, ec), link);
}

}  // namespace kestrum::test
