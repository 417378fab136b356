#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "common/path_text.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "win32_util.hpp"

namespace kestrum::platform {

using win32::is_link;
using win32::link_error;
using win32::long_path;
using win32::nt_error;

namespace {

// The few status codes decided on here; <ntstatus.h> clashes with <windows.h>.
constexpr auto kObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr auto kObjectNameCollision = static_cast<NTSTATUS>(0xC0000035L);
constexpr auto kObjectPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
constexpr auto kAccessDenied = static_cast<NTSTATUS>(0xC0000022L);
constexpr auto kCannotDelete = static_cast<NTSTATUS>(0xC0000121L);

// Every open lets others read, write, rename and delete, as on Linux: an open file never blocks
// the update of another.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kDirectoryAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

Error last_error() { return os_error(static_cast<int>(GetLastError())); }

DWORD dos_code(NTSTATUS status) { return NT_SUCCESS(status) ? 0 : RtlNtStatusToDosError(status); }

bool missing_code(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
           code == ERROR_DIRECTORY;
}

// Refusals that an antivirus or an indexer holding the file for a moment also causes.
bool held_code(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

// Runs an attempt (returning 0 or a Win32 code) until it works, fails for another reason, or
// about a second has passed.
template <class Attempt, class Held = bool (*)(DWORD)>
Status retry_while_held(Attempt attempt, Held held = held_code) {
    constexpr int kTries = 10;
    constexpr DWORD kPauseMs = 100;
    DWORD code = 0;
    for (int i = 0; i < kTries; ++i) {
        if (i > 0) Sleep(kPauseMs);
        code = attempt();
        if (code == 0) return {};
        if (!held(code)) return fail(os_error(static_cast<int>(code)));
    }
    return fail(win32::held_error(code));
}

struct FindTraits {
    using Native = HANDLE;
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static bool is_valid(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    static int close(HANDLE h) noexcept { return FindClose(h) ? 0 : static_cast<int>(GetLastError()); }
};
using FindHandle = UniqueHandle<FindTraits>;

// A name inside a directory: one segment, never "." or "..", no stream (":"), and no trailing dot
// or space, which the Win32 calls strip while the native ones keep them: such a name could be
// created here and never reached by path again.
bool plain_name(const Path& name) {
    const std::wstring& s = name.native();
    return !s.empty() && s != L"." && s != L".." && s.find_first_of(L"/\\:") == std::wstring::npos &&
           s.find(L'\0') == std::wstring::npos && s.back() != L'.' && s.back() != L' ' && s.size() <= 0x7FFF;
}

Error not_a_plain_name() { return os_error(ERROR_INVALID_NAME); }

// Opens `name` relative to the directory handle `dir` (an empty name: `dir` itself again).
NTSTATUS open_relative(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG disposition, ULONG options,
                       Descriptor& out, ULONG_PTR* outcome = nullptr) {
    UNICODE_STRING text{};
    text.Buffer = const_cast<wchar_t*>(name.data());
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = dir;
    attributes.ObjectName = &text;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS status = NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                         kShareAll, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (NT_SUCCESS(status)) {
        out.reset(h);
        if (outcome != nullptr) *outcome = io.Information;
    }
    return status;
}

Result<FILE_ATTRIBUTE_TAG_INFORMATION> attribute_tag(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFORMATION tag{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryInformationFile(h, &io, &tag, sizeof tag, FileAttributeTagInformation);
    if (!NT_SUCCESS(status)) return fail(nt_error(status));
    return tag;
}

FileInfo make_info(DWORD attributes, DWORD reparse_tag, std::uint64_t size, FILETIME modified) {
    FileInfo info;
    info.exists = true;
    info.link = is_link(attributes, reparse_tag);
    info.type = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileType::Directory : FileType::Regular;
    info.size = size;
    info.modified = (static_cast<std::uint64_t>(modified.dwHighDateTime) << 32) | modified.dwLowDateTime;
    return info;
}

Result<FileInfo> info_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(h, &data)) return fail(last_error());
    DWORD tag = 0;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        KS_TRY_ASSIGN(const auto found, attribute_tag(h));
        tag = found.ReparseTag;
    }
    return make_info(data.dwFileAttributes, tag,
                     (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow, data.ftLastWriteTime);
}

// Checks what a handle opened with FILE_OPEN_REPARSE_POINT holds: a link is refused, and so is a
// directory where a file is wanted or the reverse. Another kind of reparse point is opened again
// through its filter, which a cloud or deduplicated file needs to show its content.
Status check_opened(Descriptor& h, bool want_directory, ACCESS_MASK access) {
    KS_TRY_ASSIGN(const auto tag, attribute_tag(h.get()));
    if (is_link(tag.FileAttributes, tag.ReparseTag)) return fail(link_error());
    const bool directory = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory != want_directory) return fail(os_error(want_directory ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED));
    if (!want_directory && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        Descriptor reopened;
        const NTSTATUS status = open_relative(h.get(), {}, access, FILE_OPEN, FILE_NON_DIRECTORY_FILE, reopened);
        if (!NT_SUCCESS(status)) return fail(nt_error(status));
        h = std::move(reopened);
    }
    return {};
}

// The attributes to set in place of `attributes` to drop the read-only one.
DWORD without_read_only(DWORD attributes) {
    // Only these can be set; 0 would mean "leave them as they are".
    constexpr DWORD kSettable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;
    const DWORD rest = attributes & kSettable;
    return rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL;
}

// A read-only file can be neither deleted nor replaced on Windows, while on Linux only the
// directory's permissions matter. These clear the attribute and report whether there was one, so
// that the caller tries once more. The handle form opens a link as itself; the path form leaves
// links alone, as their attributes would be set on the target.
bool clear_read_only(HANDLE dir, std::wstring_view name) {
    Descriptor h;
    if (!NT_SUCCESS(open_relative(dir, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_OPEN,
                                  FILE_OPEN_REPARSE_POINT, h))) {
        return false;
    }
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(NtQueryInformationFile(h.get(), &io, &basic, sizeof basic, FileBasicInformation)) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return false;
    }
    FILE_BASIC_INFORMATION change{};  // zero times: left as they are
    change.FileAttributes = without_read_only(basic.FileAttributes);
    return NT_SUCCESS(NtSetInformationFile(h.get(), &io, &change, sizeof change, FileBasicInformation));
}

bool clear_read_only(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
           SetFileAttributesW(path.c_str(), without_read_only(attributes));
}

// Opens one directory inside another, creating it when asked; never through a link.
Result<Descriptor> open_directory_below(HANDLE parent, const Path& name, Create create) {
    if (!plain_name(name)) return fail(not_a_plain_name());
    const std::wstring& text = name.native();
    Descriptor next;
    NTSTATUS status = open_relative(parent, text, kDirectoryAccess, FILE_OPEN, FILE_OPEN_REPARSE_POINT, next);
    if (status == kObjectNameNotFound && create == Create::Yes) {
        status = open_relative(parent, text, kDirectoryAccess, FILE_CREATE, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                               next);
        // Made by another thread in the meantime: what is there now is checked like any other.
        if (status == kObjectNameCollision) {
            status = open_relative(parent, text, kDirectoryAccess, FILE_OPEN, FILE_OPEN_REPARSE_POINT, next);
        }
    }
    if (!NT_SUCCESS(status)) return fail(nt_error(status));
    KS_TRY(check_opened(next, true, kDirectoryAccess));
    return next;
}

Status write_handle(HANDLE h, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
        DWORD written = 0;
        if (!WriteFile(h, data, chunk, &written, nullptr)) return fail(last_error());
        data += written;
        size -= written;
    }
    return {};
}

// Flushes and closes a freshly written file; the handle is closed whatever happens.
Status finish_new_file(Descriptor& out) {
    const bool flushed = FlushFileBuffers(out.get()) != 0;
    const DWORD flush_error = GetLastError();
    const int close_error = out.close();
    if (!flushed) return fail(os_error(static_cast<int>(flush_error)));
    if (close_error != 0) return fail(os_error(close_error));
    return {};
}

// Calls `visit` for each entry of a directory (given in its long form) but "." and "..".
template <class Visit>
Status for_each_entry(const std::wstring& dir, Visit visit) {
    WIN32_FIND_DATAW data{};
    const std::wstring pattern = dir + (dir.ends_with(L'\\') ? L"*" : L"\\*");
    const FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH));
    if (!find.valid()) {
        const DWORD code = GetLastError();
        // No match at all: an empty drive root, or no directory there.
        if (code == ERROR_FILE_NOT_FOUND) {
            const DWORD attributes = GetFileAttributesW(dir.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        }
        return fail(os_error(static_cast<int>(code)));
    }
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        KS_TRY(visit(data));
    } while (FindNextFileW(find.get(), &data));
    if (const DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) return fail(os_error(static_cast<int>(code)));
    return {};
}

enum class Missing : bool { Error, Fine };

// Removes one entry as itself, retrying while another program holds it.
Status remove_entry(const std::wstring& path, bool directory, Missing missing) {
    const auto remove = [&]() -> DWORD {
        return (directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) ? 0 : GetLastError();
    };
    const auto attempt = [&]() -> DWORD {
        DWORD code = remove();
        if (code == ERROR_ACCESS_DENIED && clear_read_only(path)) code = remove();
        if (missing == Missing::Fine && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) return 0;
        return code;
    };
    // Emptied just before, a directory of a tree still holds the files that others keep open, until
    // they let go of them.
    const bool emptied = directory && missing == Missing::Fine;
    return retry_while_held(attempt, [emptied](DWORD code) { return held_code(code) || (emptied && code == ERROR_DIR_NOT_EMPTY); });
}

// The length of the part of a long path that is never created: "\\?\C:\" or
// "\\?\UNC\server\share\".
std::size_t root_length(const std::wstring& path) {
    std::size_t at = 4;
    int separators = 1;
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        at = 8;
        separators = 2;
    }
    for (; separators > 0; --separators) {
        at = path.find(L'\\', at);
        if (at == std::wstring::npos) return path.size();
        ++at;
    }
    return at;
}

}  // namespace

namespace win32 {

Result<std::wstring> long_path(const Path& path) {
    const std::wstring& given = path.native();
    if (given.find(L'\0') != std::wstring::npos) return fail(os_error(ERROR_INVALID_NAME));
    if (given.starts_with(L"\\\\?\\") || given.starts_with(L"\\\\.\\")) return given;
    std::wstring full(std::max<std::size_t>(given.size() + 1, MAX_PATH), L'\0');
    for (;;) {
        const DWORD n = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return fail(last_error());
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);  // too small: n counts the terminator
    }
    // A device name ("nul") comes back in the device form already.
    if (full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\")) return full;
    while (full.size() > 3 && full.back() == L'\\' && full[full.size() - 2] != L':') full.pop_back();
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace win32

Result<FileInfo> file_info(const Path& path, Follow follow) {
    KS_TRY_ASSIGN(const std::wstring full, long_path(path));
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow == Follow::No ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const Descriptor h(CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!h.valid()) {
        const DWORD code = GetLastError();
        if (missing_code(code)) return FileInfo{};
        return fail(os_error(static_cast<int>(code)));
    }
    return info_of(h.get());
}

bool same_file(const Path& a, const Path& b) {
    const auto identity = [](const Path& p) -> std::optional<std::pair<DWORD, std::uint64_t>> {
        const auto full = long_path(p);
        if (!full) return std::nullopt;
        const Descriptor h(CreateFileW(full->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
        return std::pair{info.dwVolumeSerialNumber,
                         (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    };
    const auto ia = identity(a), ib = identity(b);
    return ia && ib && *ia == *ib;
}

Result<Directory> Directory::open(const Path& path) {
    KS_TRY_ASSIGN(const std::wstring full, long_path(path.empty() ? Path(L".") : path));
    Descriptor h(CreateFileW(full.c_str(), kDirectoryAccess, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(last_error());
    KS_TRY(check_opened(h, true, kDirectoryAccess));
    return Directory(std::move(h), path);
}

Result<Directory> Directory::open_below(const Path& relative, Create create) const {
    if (relative.has_root_path()) return fail(not_a_plain_name());
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), fd_.get(), GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return fail(last_error());
    }
    Descriptor current(copy);
    for (const Path& segment : relative) {
        if (segment.empty()) continue;  // a trailing separator
        KS_TRY_ASSIGN(current, open_directory_below(current.get(), segment, create));
    }
    return Directory(std::move(current), path_ / relative);
}

Result<FileInfo> Directory::info(const Path& name) const {
    if (!plain_name(name)) return fail(not_a_plain_name());
    Descriptor h;
    const NTSTATUS status = open_relative(fd_.get(), name.native(), FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT, h);
    if (status == kObjectNameNotFound || status == kObjectPathNotFound) return FileInfo{};
    if (!NT_SUCCESS(status)) return fail(nt_error(status));
    return info_of(h.get());
}

namespace {

// The information a rename or a new hard link is given: a name in a directory, in one buffer that
// FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION (the same layout) are read from. The system
// refuses a buffer shorter than the structure even when a short name fits in it.
struct NameInformation {
    std::vector<std::uint64_t> storage;
    ULONG size = 0;

    NameInformation(HANDLE directory, const std::wstring& name, bool replace) {
        const std::size_t name_bytes = name.size() * sizeof(wchar_t);
        const std::size_t bytes =
            std::max(sizeof(FILE_RENAME_INFORMATION), offsetof(FILE_RENAME_INFORMATION, FileName) + name_bytes);
        storage.resize((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
        size = static_cast<ULONG>(bytes);
        auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(storage.data());
        info->ReplaceIfExists = replace ? TRUE : FALSE;
        info->RootDirectory = directory;
        info->FileNameLength = static_cast<ULONG>(name_bytes);
        std::memcpy(info->FileName, name.data(), name_bytes);
    }
    void* get() { return storage.data(); }
};
static_assert(sizeof(FILE_RENAME_INFORMATION) == sizeof(FILE_LINK_INFORMATION) &&
              offsetof(FILE_RENAME_INFORMATION, FileName) == offsetof(FILE_LINK_INFORMATION, FileName));

}  // namespace

Status Directory::rename(const Path& name, const Directory& to, const Path& to_name) const {
    if (!plain_name(name) || !plain_name(to_name)) return fail(not_a_plain_name());
    const std::wstring& target = to_name.native();
    NameInformation info(to.fd_.get(), target, true);
    return retry_while_held([&]() -> DWORD {
        // The link itself moves, never its target; written through so that the new name is on
        // disk when the call returns.
        Descriptor source;
        NTSTATUS status = open_relative(fd_.get(), name.native(), DELETE, FILE_OPEN,
                                        FILE_OPEN_REPARSE_POINT | FILE_WRITE_THROUGH, source);
        if (!NT_SUCCESS(status)) return dos_code(status);
        const auto rename = [&] {
            IO_STATUS_BLOCK io{};
            return NtSetInformationFile(source.get(), &io, info.get(), info.size, FileRenameInformation);
        };
        status = rename();
        if (status == kAccessDenied && clear_read_only(to.fd_.get(), target)) status = rename();
        return dos_code(status);
    });
}

Status Directory::link(const Path& name, const Directory& to, const Path& to_name) const {
    if (!plain_name(name) || !plain_name(to_name)) return fail(not_a_plain_name());
    NameInformation info(to.fd_.get(), to_name.native(), false);
    Descriptor source;
    NTSTATUS status = open_relative(fd_.get(), name.native(), FILE_WRITE_ATTRIBUTES, FILE_OPEN,
                                    FILE_OPEN_REPARSE_POINT, source);
    if (!NT_SUCCESS(status)) return fail(nt_error(status));
    IO_STATUS_BLOCK io{};
    status = NtSetInformationFile(source.get(), &io, info.get(), info.size, FileLinkInformation);
    if (!NT_SUCCESS(status)) return fail(nt_error(status));
    return {};
}

Status Directory::remove_file(const Path& name) const {
    if (!plain_name(name)) return fail(not_a_plain_name());
    return retry_while_held([&]() -> DWORD {
        Descriptor h;
        NTSTATUS status = open_relative(fd_.get(), name.native(), DELETE, FILE_OPEN, FILE_OPEN_REPARSE_POINT, h);
        if (!NT_SUCCESS(status)) return dos_code(status);
        const auto dispose = [&] {
            FILE_DISPOSITION_INFORMATION disposition{};
            disposition.DoDeleteFile = TRUE;
            IO_STATUS_BLOCK io{};
            return NtSetInformationFile(h.get(), &io, &disposition, sizeof disposition, FileDispositionInformation);
        };
        status = dispose();
        if (status == kCannotDelete && clear_read_only(fd_.get(), name.native())) status = dispose();
        return dos_code(status);
    });
}

namespace {

// A flush the system does not offer here, as opposed to one that failed.
bool flush_refused(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_PARAMETER ||
           code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_HANDLE;
}

}  // namespace

Status Directory::sync() const {
    // A directory opened for reading cannot be flushed: it is opened again for writing. Where the
    // system refuses either (a directory this user may only read, a file system that does not
    // flush directories), the renames into it were written through already, and that has to do.
    Descriptor writable;
    const NTSTATUS status = open_relative(fd_.get(), {}, FILE_ADD_FILE, FILE_OPEN, FILE_DIRECTORY_FILE, writable);
    if (!NT_SUCCESS(status)) {
        const DWORD code = dos_code(status);
        if (flush_refused(code)) return {};
        return fail(os_error(static_cast<int>(code)));
    }
    if (!FlushFileBuffers(writable.get())) {
        const DWORD code = GetLastError();
        if (!flush_refused(code)) return fail(os_error(static_cast<int>(code)));
    }
    return {};
}

Status Directory::sync_file(const Path& name) const {
    if (!plain_name(name)) return fail(not_a_plain_name());
    constexpr ACCESS_MASK kAccess = FILE_WRITE_DATA | FILE_READ_ATTRIBUTES;
    Descriptor h;
    const NTSTATUS status =
        open_relative(fd_.get(), name.native(), kAccess, FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE, h);
    if (!NT_SUCCESS(status)) return fail(nt_error(status));
    KS_TRY(check_opened(h, false, kAccess));
    if (!FlushFileBuffers(h.get())) return fail(last_error());
    return {};
}

Status sync_file_system(const Path& path) {
    KS_TRY_ASSIGN(const std::wstring full, long_path(path));
    const Descriptor target(CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!target.valid()) return fail(last_error());
    std::wstring mount(full.size() + 2, L'\0');
    if (!GetVolumePathNameW(full.c_str(), mount.data(), static_cast<DWORD>(mount.size()))) return fail(last_error());
    mount.resize(std::wcslen(mount.c_str()));
    if (!mount.ends_with(L'\\')) mount += L'\\';
    // The volume calls want a drive as "C:\\".
    if (mount.size() > 5 && mount.starts_with(L"\\\\?\\") && mount[5] == L':') mount.erase(0, 4);
    // Flushing a volume takes administrator rights, and a network share has no volume to open:
    // then the caller flushes what it wrote one by one.
    const Error refused("flushing a whole volume needs administrator rights", ErrorKind::Unsupported);
    wchar_t volume[64] = {};
    if (!GetVolumeNameForVolumeMountPointW(mount.c_str(), volume, static_cast<DWORD>(std::size(volume)))) {
        return fail(refused);
    }
    std::wstring device = volume;
    if (device.ends_with(L'\\')) device.pop_back();
    const Descriptor h(CreateFileW(device.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    if (!h.valid()) return fail(refused);
    if (!FlushFileBuffers(h.get())) {
        const DWORD code = GetLastError();
        if (flush_refused(code)) return fail(refused);
        return fail(os_error(static_cast<int>(code)));
    }
    return {};
}

Status replace_file(const Path& from, const Path& to) {
    KS_TRY_ASSIGN(const std::wstring source, long_path(from));
    KS_TRY_ASSIGN(const std::wstring target, long_path(to));
    const auto move = [&]() -> DWORD {
        return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : GetLastError();
    };
    return retry_while_held([&]() -> DWORD {
        const DWORD code = move();
        return code == ERROR_ACCESS_DENIED && clear_read_only(target) ? move() : code;
    });
}

Status create_directory_tree(const Path& path) {
    KS_TRY_ASSIGN(const std::wstring full, long_path(path));
    const std::size_t root = root_length(full);
    // Up to the deepest directory that exists, then down again creating each missing one: the
    // directories above it may be ones this user cannot create in.
    std::vector<std::size_t> missing;
    for (std::size_t end = full.size(); end > root;) {
        const std::wstring prefix = full.substr(0, end);
        const DWORD attributes = GetFileAttributesW(prefix.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(os_error(ERROR_DIRECTORY));
            break;
        }
        if (const DWORD code = GetLastError(); code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            return fail(os_error(static_cast<int>(code)));
        }
        missing.push_back(end);
        const std::size_t separator = full.rfind(L'\\', end - 1);
        if (separator == std::wstring::npos || separator < root) break;
        end = separator;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::wstring prefix = full.substr(0, *it);
        if (CreateDirectoryW(prefix.c_str(), nullptr)) continue;
        const DWORD code = GetLastError();
        const DWORD attributes = GetFileAttributesW(prefix.c_str());
        // Made by someone else meanwhile.
        if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            continue;
        }
        return fail(os_error(static_cast<int>(code)));
    }
    return {};
}

Status remove_file(const Path& path) {
    KS_TRY_ASSIGN(const std::wstring full, long_path(path));
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(last_error());
    return remove_entry(full, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, Missing::Error);
}

Status remove_tree(const Path& path) {
    KS_TRY_ASSIGN(const FileInfo top, file_info(path, Follow::No));
    if (!top.exists) return {};
    KS_TRY_ASSIGN(const std::wstring full, long_path(path));
    if (!top.is_directory()) return remove_entry(full, top.type == FileType::Directory, Missing::Fine);
    // Depth-first without recursion: a tree may be as deep as a 32,767-character path allows.
    struct Pending {
        std::wstring path;
        bool emptied = false;
    };
    std::vector<Pending> pending{{full}};
    while (!pending.empty()) {
        if (pending.back().emptied) {
            KS_TRY(remove_entry(pending.back().path, true, Missing::Fine));
            pending.pop_back();
            continue;
        }
        pending.back().emptied = true;
        const std::wstring dir = pending.back().path;
        const Status listed = for_each_entry(dir, [&](const WIN32_FIND_DATAW& entry) -> Status {
            const std::wstring child = dir + L'\\' + entry.cFileName;
            const bool directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            // A link goes as itself; its target is never entered.
            if (directory && !is_link(entry.dwFileAttributes, entry.dwReserved0)) {
                pending.push_back({child});
                return {};
            }
            return remove_entry(child, directory, Missing::Fine);
        });
        if (!listed && listed.error().kind() != ErrorKind::NotFound) return listed;
    }
    return {};
}

Result<std::uint64_t> free_space(const Path& path) {
    KS_TRY_ASSIGN(std::wstring full, long_path(path));
    if (!full.ends_with(L'\\')) full += L'\\';
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(full.c_str(), &available, nullptr, nullptr)) return fail(last_error());
    return available.QuadPart;
}

Status mark_executable(const Path&) { return {}; }

Result<std::string> read_file(const Path& path, std::uint64_t limit) {
    KS_TRY_ASSIGN(File file, File::open(path, File::Mode::Read));
    std::string out;
    // Sized from the file's length: growing by doubling would hold up to twice a large document.
    const auto info = file_info(path, Follow::Yes);
    if (info && info->is_regular() && info->size <= limit) out.reserve(static_cast<std::size_t>(info->size));
    std::vector<char> buf(65536);
    for (;;) {
        KS_TRY_ASSIGN(const std::size_t n, file.read(std::as_writable_bytes(std::span(buf))));
        if (n == 0) return out;
        if (out.size() + n > limit) return fail("file is too large: " + path_to_utf8(path));
        out.append(buf.data(), n);
    }
}

namespace {

ACCESS_MASK file_access(File::Mode mode) {
    switch (mode) {
        case File::Mode::Read: return FILE_GENERIC_READ;
        case File::Mode::Truncate: return FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES;
        // Without FILE_WRITE_DATA every write goes to the end.
        case File::Mode::Append: return FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    }
    return 0;
}

}  // namespace

namespace {

// Gives a new, empty file in place of a regular file that had the name: `create` makes the file
// exclusively, and on a collision `what_is_there` and `remove` deal with the name. Removing first
// keeps a second hard link of an outside file planted at the name from being written through.
// A file that someone (an antivirus) still holds stays "delete pending" for a moment, which the
// create sees as access denied: it is tried again for about a second.
template <class Create, class Info, class Remove>
Result<Descriptor> create_fresh(Create create, Info what_is_there, Remove remove) {
    constexpr int kTries = 10;
    bool removed = false;
    DWORD code = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        Descriptor h;
        code = create(h);
        if (code == 0) return h;
        if (removed && code == ERROR_ACCESS_DENIED) {
            Sleep(100);
            continue;
        }
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return fail(os_error(static_cast<int>(code)));
        KS_TRY_ASSIGN(const FileInfo info, what_is_there());
        if (!info.exists) continue;
        if (info.link) return fail(link_error());
        if (info.type == FileType::Directory) return fail(os_error(ERROR_ACCESS_DENIED));
        if (auto st = remove(); !st && st.error().kind() != ErrorKind::NotFound) return std::unexpected(std::move(st).error());
        removed = true;
    }
    return fail(os_error(static_cast<int>(code)));
}

}  // namespace

Result<File> File::open(const Path& path, Mode mode) {
    KS_TRY_ASSIGN(const std::wstring full, long_path(path));
    const ACCESS_MASK access = file_access(mode);
    if (mode == Mode::Read) {
        // Without FILE_FLAG_BACKUP_SEMANTICS a directory is refused.
        Descriptor h(CreateFileW(full.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.valid()) return fail(last_error());
        return File(std::move(h));
    }
    if (mode == Mode::Truncate) {
        KS_TRY_ASSIGN(Descriptor h, create_fresh(
            [&](Descriptor& out) -> DWORD {
                out.reset(CreateFileW(full.c_str(), access, kShareAll, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
                return out.valid() ? 0 : GetLastError();
            },
            [&] { return file_info(path, Follow::No); },
            [&] { return remove_entry(full, false, Missing::Error); }));
        return File(std::move(h));
    }
    // Opened as itself, so that a link at the path is found and refused instead of written
    // through.
    Descriptor h(CreateFileW(full.c_str(), access, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(last_error());
    KS_TRY(check_opened(h, false, access));
    return File(std::move(h));
}

Result<File> File::open(const Directory& dir, const Path& name, Mode mode) {
    if (!plain_name(name)) return fail(not_a_plain_name());
    const ACCESS_MASK access = file_access(mode);
    if (mode == Mode::Truncate) {
        KS_TRY_ASSIGN(Descriptor h, create_fresh(
            [&](Descriptor& out) -> DWORD {
                return dos_code(open_relative(dir.fd_.get(), name.native(), access, FILE_CREATE,
                                              FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE, out));
            },
            [&] { return dir.info(name); }, [&] { return dir.remove_file(name); }));
        return File(std::move(h));
    }
    Descriptor h;
    const NTSTATUS status = open_relative(dir.fd_.get(), name.native(), access, mode == Mode::Read ? FILE_OPEN : FILE_OPEN_IF,
                                          FILE_OPEN_REPARSE_POINT, h);
    if (!NT_SUCCESS(status)) return fail(nt_error(status));
    KS_TRY(check_opened(h, false, access));
    return File(std::move(h));
}

Result<std::uint64_t> File::link_count() const {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(fd_.get(), &data)) return fail(last_error());
    return data.nNumberOfLinks;
}

Result<std::size_t> File::read(std::span<std::byte> buf) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1U << 30));
    if (!ReadFile(fd_.get(), buf.data(), want, &got, nullptr)) {
        const DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
        return fail(os_error(static_cast<int>(code)));
    }
    return got;
}

Status File::read_exact_at(std::uint64_t offset, std::span<std::byte> buf) {
    while (!buf.empty()) {
        // Each read carries its own offset, so threads sharing the file do not disturb each other.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1U << 30));
        if (!ReadFile(fd_.get(), buf.data(), want, &got, &at)) {
            const DWORD code = GetLastError();
            if (code == ERROR_HANDLE_EOF) return fail("unexpected end of file");
            return fail(os_error(static_cast<int>(code)));
        }
        if (got == 0) return fail("unexpected end of file");
        buf = buf.subspan(got);
        offset += got;
    }
    return {};
}

Status File::write_all(std::span<const std::byte> data) {
    return write_handle(fd_.get(), reinterpret_cast<const char*>(data.data()), data.size());
}

Status File::flush() {
    if (!FlushFileBuffers(fd_.get())) return fail(last_error());
    return {};
}

void File::start_writeback() {}

Status File::close() {
    if (const int err = fd_.close(); err != 0) return fail(os_error(err));
    return {};
}

Result<std::vector<DirEntry>> list_directory(const Path& dir) {
    KS_TRY_ASSIGN(const std::wstring full, long_path(dir));
    std::vector<DirEntry> out;
    KS_TRY(for_each_entry(full, [&](const WIN32_FIND_DATAW& entry) -> Status {
        KS_TRY_ASSIGN(std::string name, win32::utf8_from_wide(entry.cFileName));
        // For a reparse point the find data carries its tag in dwReserved0.
        const DWORD tag = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? entry.dwReserved0 : 0;
        out.push_back(DirEntry{std::move(name),
                               make_info(entry.dwFileAttributes, tag,
                                         (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow,
                                         entry.ftLastWriteTime)});
        return {};
    }));
    return out;
}

Status create_hard_link(const Path& existing, const Path& link) {
    KS_TRY_ASSIGN(const std::wstring target, long_path(existing));
    KS_TRY_ASSIGN(const std::wstring name, long_path(link));
    if (!CreateHardLinkW(name.c_str(), target.c_str(), nullptr)) return fail(last_error());
    return {};
}

Status copy_file(const Path& from, const Path& to) {
    KS_TRY_ASSIGN(const std::wstring source, long_path(from));
    KS_TRY_ASSIGN(const std::wstring target, long_path(to));
    const Descriptor in(CreateFileW(source.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) return fail(last_error());
    Descriptor out(CreateFileW(target.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) return fail(last_error());
    const auto copied = [&]() -> Status {
        std::vector<char> buf(1 << 20);
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return fail(last_error());
            if (got == 0) return finish_new_file(out);
            KS_TRY(write_handle(out.get(), buf.data(), got));
        }
    }();
    if (!copied) {
        out.reset();
        DeleteFileW(target.c_str());
    }
    return copied;
}

namespace {

// A security descriptor that gives the current user, and no one else, full access; inherited
// entries are shut out.
class PrivateSecurity {
public:
    Status init() {
        HANDLE raw = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(last_error());
        const Descriptor token(raw);
        DWORD size = 0;
        GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        if (size == 0) return fail(last_error());
        user_.resize(size / sizeof(std::uint64_t) + 1);
        if (!GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) return fail(last_error());
        const PSID sid = reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
        const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
        acl_.resize(acl_size / sizeof(std::uint64_t) + 1);
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!InitializeAcl(acl, acl_size, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return fail(last_error());
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        return {};
    }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<std::uint64_t> user_, acl_;  // 8-byte aligned storage for the SID and the ACL
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

Status create_private_file(const Path& path, std::string_view content) {
    KS_TRY_ASSIGN(const std::wstring full, long_path(path));
    PrivateSecurity security;
    KS_TRY(security.init());
    Descriptor out(CreateFileW(full.c_str(), GENERIC_WRITE, kShareAll, security.attributes(), CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) return fail(last_error());
    const auto written = [&]() -> Status {
        KS_TRY(write_handle(out.get(), content.data(), content.size()));
        return finish_new_file(out);
    }();
    if (!written) {
        out.reset();
        DeleteFileW(full.c_str());
    }
    return written;
}

Result<std::optional<FileLock>> FileLock::try_acquire(const Path& path) {
    KS_TRY_ASSIGN(const std::wstring full, long_path(path));
    // Read access is enough to lock, and works on a read-only lock file too.
    // Opened as itself: a link planted at the name would have the file created where it leads.
    Descriptor h(CreateFileW(full.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(last_error());
    KS_TRY(check_opened(h, false, GENERIC_READ));
    // Byte-range locks belong to the handle, so a second acquire in the same process is refused
    // too; the system drops the lock with the handle, however the process ends.
    OVERLAPPED whole{};
    if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD code = GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::optional<FileLock>();
        return fail(os_error(static_cast<int>(code)));
    }
    return std::optional<FileLock>(FileLock(std::move(h)));
}

}  // namespace kestrum::platform
