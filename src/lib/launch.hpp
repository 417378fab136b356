#pragma once
// Starting the game client or its settings program as the configuration describes them.
#include <filesystem>

#include "common/error.hpp"
#include "config/config.hpp"
#include "config/log.hpp"

namespace kestrum::lib {

enum class LaunchTarget { Game, Settings };

// The program a target starts: binaryName (Game) or configName (Settings) inside the client
// directory, both after the path rules.
Result<std::filesystem::path> client_executable(const config::PatcherConfig& config,
                                                const std::filesystem::path& launcher_dir, LaunchTarget target);

// Starts `count` instances of the target with the embedded configuration, in the client directory
// below the launcher directory, logging what it does. An instance that fails to start ends the loop
// with an error; those already started keep running.
Status launch_client(LaunchTarget target, int count, config::LogSink& log);
// The same with a configuration and launcher directory the caller has already resolved.
Status launch_client(const config::PatcherConfig& config, const std::filesystem::path& launcher_dir,
                     LaunchTarget target, int count, config::LogSink& log);

}  // namespace kestrum::lib
