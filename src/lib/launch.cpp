/*
 * Starts the game or its settings program from the client directory. The target picks a name from
 * the configuration, the name is validated and joined to the client directory, and the resulting
 * file must exist before it is made executable and started. The short overload looks up the
 * launcher directory and the configuration itself, then hands over to the full one.
 */
#include "lib/launch.hpp"

#include "config/dirs.hpp"
#include "config/log.hpp"
#include "core/paths.hpp"
#include "platform/fs.hpp"
#include "platform/launch.hpp"
#include "common/path_text.hpp"

namespace kestrum::lib {

namespace {

using config::LogLevel;
using std::filesystem::path;

// A failed lookup counts as "not there", and so does a directory. Links are followed, so a link to
// a regular file passes.
bool is_existing_file(const path& p) {
    const auto info = platform::file_info(p, platform::Follow::Yes);
    return info && info->exists && info->type == platform::FileType::Regular;
}

Result<path> executable_in(const config::PatcherConfig& config, const path& client_dir, LaunchTarget target) {
    const std::string& name = target == LaunchTarget::Game ? config.binary_name : config.config_name;
    // The name comes from the configuration, so it must pass as a relative path before it is
    // joined to the client directory.
    KS_TRY_ASSIGN(const core::RelPath rel, core::validate_relative_path(name));
    return rel.under(client_dir);
}

}  // namespace

// Resolves the path only; whether the file exists is checked by launch_client.
Result<path> client_executable(const config::PatcherConfig& config, const path& launcher_dir, LaunchTarget target) {
    KS_TRY_ASSIGN(const path client_dir, config::resolve_client_dir(config, launcher_dir));
    return executable_in(config, client_dir, target);
}

Status launch_client(LaunchTarget target, int count, config::LogSink& log) {
    KS_TRY_ASSIGN(const path launcher_dir, config::resolve_launcher_dir());
    KS_TRY_ASSIGN(const config::PatcherConfig config, config::load_config());
    return launch_client(config, launcher_dir, target, count, log);
}

// `count` is passed on unchecked; the page's launch command has limited it to 1 or 2 by then.
// Failures to resolve a path go back to the caller unlogged, while a missing program or a failed
// start is also written to the log.
Status launch_client(const config::PatcherConfig& config, const path& launcher_dir, LaunchTarget target, int count,
                     config::LogSink& log) {
    KS_TRY_ASSIGN(const path client_dir, config::resolve_client_dir(config, launcher_dir));
    KS_TRY_ASSIGN(const path exe, executable_in(config, client_dir, target));
    if (!is_existing_file(exe)) {
        Error error("Executable not found: " + path_to_utf8(exe));
        log.write(LogLevel::Error, error.message());
        return fail(std::move(error));
    }
    log.write(LogLevel::Info, "Launching " + path_to_utf8(exe) + " from " + path_to_utf8(client_dir));
    // The patch carries no file modes: a native program it installed arrives without its
    // execute bits, which this one program gets. Nothing else in the client changes.
    platform::allow_execution(exe);

    // The settings program takes no arguments.
    const std::vector<std::string> no_arguments;
    const auto& args = target == LaunchTarget::Game ? config.launch_parameters : no_arguments;
    // The client directory is handed over along with the program, and `count` covers all instances
    // in this single call.
    if (auto st = platform::launch_program(exe, args, client_dir, count); !st) {
        log.write(LogLevel::Error, st.error().chain());
        return st;
    }
    log.write(LogLevel::Info, "Client launch request accepted by Windows");
    return {};
}

}  // namespace kestrum::lib
