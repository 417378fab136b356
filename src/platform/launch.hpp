#pragma once
// Starting a program as the Windows shell would, and telling whether one runs, from plain values:
// which program, which arguments, which directory.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestrum::platform {

// One argument in the form the Windows C runtime splits back unchanged: as it is when non-empty
// and free of space, tab and double quote; otherwise inside double quotes, with backslashes
// doubled where they precede a quote or the closing quote, and each quote escaped.
std::string quote_windows_argument(std::string_view arg);

// Every argument quoted, joined by single spaces; split_windows_command_line gives the list back.
std::string build_parameters(const std::vector<std::string>& args);

// Starts `count` instances of a program through shell_open, each with the arguments as one command
// line and in the working directory, without waiting for them. An instance that fails to start
// ends the loop with "cannot launch {program}", caused by "Windows could not start {program}
// (ShellExecute error {code})"; those already started keep running.
Status launch_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& working_dir, int count);

// Makes a program file executable where the file system keeps execute bits (Linux: for whoever
// may read it); does nothing where it does not, or when the program is executable already.
void allow_execution(const std::filesystem::path& program);

// Whether a running process has this executable as its image. Names and paths are compared with
// ASCII letters folded, as Windows compares them; the asked path is made canonical when it can be.
// Failing to list the processes is an error.
Result<bool> is_client_running(const std::filesystem::path& exe);

}  // namespace kestrum::platform
