#include <windows.h>

#include "common/path_text.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace kestrum::platform {

namespace {

std::string utf8_from_wide(const wchar_t* text) {
    const int wide_len = static_cast<int>(wcslen(text));
    if (wide_len == 0) return {};
    const int len = WideCharToMultiByte(CP_UTF8, 0, text, wide_len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, text, wide_len, out.data(), len, nullptr, nullptr);
    return out;
}

}  // namespace

// The C runtime's argv went through the ANSI code page; the command line itself is UTF-16, and
// split_windows_command_line applies the runtime's own rule to it.
std::vector<std::string> program_arguments(int, char**) {
    std::vector<std::string> args = split_windows_command_line(utf8_from_wide(GetCommandLineW()));
    if (!args.empty()) args.erase(args.begin());
    return args;
}

}  // namespace kestrum::platform
