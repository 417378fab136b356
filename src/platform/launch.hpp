#pragma once
// Starting the game client (or its settings program) and telling whether it already runs.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "platform/process.hpp"

namespace kestrum::platform {

enum class LaunchTarget { Game, Settings };

// One argument in the form the Windows C runtime splits back unchanged: as it is when non-empty
// and free of space, tab and double quote; otherwise inside double quotes, with backslashes
// doubled where they precede a quote or the closing quote, and each quote escaped.
std::string quote_windows_argument(std::string_view arg);

// Every argument quoted, joined by single spaces; split_windows_command_line gives the list back.
std::string build_parameters(const std::vector<std::string>& args);

// The program a target starts: binaryName (Game) or configName (Settings) inside the client
// directory, both after the path rules.
Result<std::filesystem::path> client_executable(const config::PatcherConfig& config,
                                                const std::filesystem::path& launcher_dir, LaunchTarget target);

// Starts `count` instances of the target with the embedded configuration, in the client directory,
// logging to the launcher directory's log. An instance that fails to start ends the loop with an
// error; those already started keep running.
Status launch_client(LaunchTarget target, int count);
// The same with a configuration and launcher directory the caller has already resolved.
Status launch_client(const config::PatcherConfig& config, const std::filesystem::path& launcher_dir,
                     LaunchTarget target, int count);

// Whether a running process has this executable as its image. Names and paths are compared with
// ASCII letters folded, as Windows compares them; the asked path is made canonical when it can be.
// Failing to list the processes is an error.
Result<bool> is_client_running(const std::filesystem::path& exe);

}  // namespace kestrum::platform
