#pragma once
// What the Windows implementation of the platform seam shares between its files: text at the
// UTF-16 boundary, path forms, and the errors that are not a plain system code.
#include <windows.h>
#include <winternl.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/wide_text.hpp"

namespace kestrum::platform::win32 {

using platform::utf8_from_wide;
using platform::utf8_lossy;
using platform::wide_from_utf8;

// The absolute "\\?\" form of a path (UNC paths as "\\?\UNC\server\share\..."), with "." and ".."
// resolved and no trailing separator except after a drive: the form that passes the 260-character
// limit and that the system takes literally.
Result<std::wstring> long_path(const std::filesystem::path& path);

// The error for a failed native call.
Error nt_error(NTSTATUS status);
Error link_error();
// The error for a code that outlasted every retry while another program (an antivirus, an
// indexer) seemed to hold the file.
Error held_error(DWORD code);

// Only name surrogates (symbolic links, junctions) redirect to another name; every other reparse
// point (cloud placeholders, deduplicated files, app-execution aliases) is the file or directory
// it appears to be.
constexpr bool is_link(DWORD attributes, DWORD reparse_tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag) != 0;
}

inline bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kestrum::platform::win32
