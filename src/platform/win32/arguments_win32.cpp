#include <windows.h>

#include "common/path_text.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/wide_text.hpp"

namespace kestrum::platform {

// The C runtime's argv went through the ANSI code page; the command line itself is UTF-16, and
// split_windows_command_line applies the runtime's own rule to it.
std::vector<std::string> program_arguments(int, char**) {
    std::vector<std::string> args = split_windows_command_line(utf8_lossy(GetCommandLineW()));
    if (!args.empty()) args.erase(args.begin());
    return args;
}

}  // namespace kestrum::platform
