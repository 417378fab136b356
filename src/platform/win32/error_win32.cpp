#include <windows.h>
#include <winternl.h>

#include <climits>
#include <string>

#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "win32_util.hpp"

namespace kestrum::platform {

namespace {

std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    // One line even for messages written over several.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0 || text == nullptr) return "Unknown error";
    std::wstring_view view(text, n);
    // "The system cannot find the file specified. " reads as "... specified (os error 2)".
    const auto trim = [&view] {
        while (!view.empty() && (view.back() == L' ' || view.back() == L'\r' || view.back() == L'\n' || view.back() == L'\t')) {
            view.remove_suffix(1);
        }
    };
    trim();
    if (view.ends_with(L'.')) view.remove_suffix(1);
    trim();
    std::string out = utf8_lossy(view);
    LocalFree(text);
    return out.empty() ? "Unknown error" : out;
}

// Codes newer than mingw's headers.
constexpr DWORD kVirusInfected = 225;  // ERROR_VIRUS_INFECTED
constexpr DWORD kVirusDeleted = 226;   // ERROR_VIRUS_DELETED

// The ERROR_CLOUD_FILE_* codes that opening, reading or writing a placeholder can end with, when its
// content has to come down from the cloud first; the ones of the range that concern only a sync
// provider's own calls are left out.
bool cloud_recall_code(DWORD code) {
    switch (code) {
        case 362:  // the provider is not running
        case 363:  // metadata corrupt
        case 377:  // not in sync
        case 380:  // invalid request
        case 383:  // validation failed
        case 386:  // authentication failed
        case 387:  // insufficient resources
        case 388:  // network unavailable
        case 389:  // unsuccessful
        case 391:  // in use
        case 393:  // request aborted
        case 395:  // access denied
        case 398:  // request canceled
        case 404:  // the provider ended
            return true;
        default: return false;
    }
}

// What a player can do about the codes that a security program or a cloud folder causes: the
// system's own text does not say.
std::string cause_of(DWORD code) {
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
        return "another program holds the file open, likely a security program scanning it or the game still "
               "running: ";
    }
    if (code == kVirusInfected || code == kVirusDeleted) {
        return "a security program took the file for a threat and blocked or removed it: ";
    }
    if (cloud_recall_code(code)) {
        return "the file is in a OneDrive (or other cloud) folder and its content could not be brought down from "
               "the cloud (Files On-Demand): have OneDrive running and signed in, or choose \"Always keep on this "
               "device\" for the game's folder, or install the game outside OneDrive: ";
    }
    return {};
}

}  // namespace

Error os_error(int code) {
    const auto win32_code = static_cast<DWORD>(code);
    const bool missing = win32_code == ERROR_FILE_NOT_FOUND || win32_code == ERROR_PATH_NOT_FOUND;
    const bool refused = win32_code == ERROR_ACCESS_DENIED || win32_code == ERROR_WRITE_PROTECT;
    return Error(cause_of(win32_code) + system_message(win32_code) + " (os error " + std::to_string(win32_code) + ")",
                 missing ? ErrorKind::NotFound : refused ? ErrorKind::NotWritable : ErrorKind::Other);
}

Error not_found_error() { return os_error(ERROR_FILE_NOT_FOUND); }

int DescriptorTraits::close(Native h) noexcept { return CloseHandle(h) ? 0 : static_cast<int>(GetLastError()); }

namespace win32 {

Error nt_error(NTSTATUS status) { return os_error(static_cast<int>(RtlNtStatusToDosError(status))); }

Error link_error() { return Error("a symbolic link or junction is in the way", ErrorKind::Link); }

// A sharing or lock violation already says that another program holds the file; access still
// denied after the pauses is a refusal (a protected folder, permissions), not a file held.
Error held_error(DWORD code) { return os_error(static_cast<int>(code)); }

}  // namespace win32

Result<std::wstring> wide_from_utf8(std::string_view text) {
    // The Windows converters reject a zero length, so empty text is answered before the call.
    if (text.empty()) return std::wstring();
    if (text.size() > INT_MAX) return fail(os_error(ERROR_BUFFER_OVERFLOW));
    const int size = static_cast<int>(text.size());
    // The first call only measures. With an explicit length no terminator is counted, so n is
    // exactly the string's size.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (n <= 0) return fail(os_error(static_cast<int>(GetLastError())));
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n) != n) {
        return fail(os_error(static_cast<int>(GetLastError())));
    }
    return out;
}

namespace {

// False when the text cannot be converted with these flags.
bool to_utf8(std::wstring_view text, DWORD flags, std::string& out) {
    // Cleared first, so empty input succeeds with an empty result whatever out held before.
    out.clear();
    if (text.empty()) return true;
    if (text.size() > INT_MAX) return false;
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, flags, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return WideCharToMultiByte(CP_UTF8, flags, text.data(), size, out.data(), n, nullptr, nullptr) == n;
}

}  // namespace

Result<std::string> utf8_from_wide(std::wstring_view text) {
    std::string out;
    // The strict flag makes an unpaired surrogate an error; utf8_lossy passes 0 and gets U+FFFD in
    // its place.
    if (!to_utf8(text, WC_ERR_INVALID_CHARS, out)) return fail(os_error(ERROR_NO_UNICODE_TRANSLATION));
    return out;
}

std::string utf8_lossy(std::wstring_view text) {
    std::string out;
    // Without WC_ERR_INVALID_CHARS only an allocation failure is left to fail.
    if (!to_utf8(text, 0, out)) out.clear();
    return out;
}

std::wstring wide_lossy(std::string_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    const int size = static_cast<int>(text.size());
    // Without MB_ERR_INVALID_CHARS an invalid sequence becomes U+FFFD.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n) != n) return {};
    return out;
}

}  // namespace kestrum::platform
