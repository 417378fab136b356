#include "platform/launch.hpp"

#include "common/text.hpp"
#include "config/dirs.hpp"
#include "config/log.hpp"
#include "patcher/paths.hpp"
#include "platform/fs.hpp"

namespace kestrum::platform {

namespace {

using config::LogLevel;
using std::filesystem::path;

// Windows reports a snapshot failure this way, and the page shows it as is.
constexpr const char* kSnapshotFailed = "CreateToolhelp32Snapshot returned an invalid handle";

bool is_existing_file(const path& p) {
    const auto info = file_info(p, Follow::Yes);
    return info && info->exists && info->type == FileType::Regular;
}

Result<path> executable_in(const config::PatcherConfig& config, const path& client_dir, LaunchTarget target) {
    const std::string& name = target == LaunchTarget::Game ? config.binary_name : config.config_name;
    KS_TRY_ASSIGN(const patcher::RelPath rel, patcher::validate_relative_path(name));
    return rel.under(client_dir);
}

path canonical_or_given(const path& p) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(p, ec);
    return ec ? p : canonical;
}

}  // namespace

std::string quote_windows_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        out += c;
        backslashes = 0;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

std::string build_parameters(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        out += quote_windows_argument(args[i]);
    }
    return out;
}

Result<path> client_executable(const config::PatcherConfig& config, const path& launcher_dir, LaunchTarget target) {
    KS_TRY_ASSIGN(const path client_dir, config::resolve_client_dir(config, launcher_dir));
    return executable_in(config, client_dir, target);
}

Status launch_client(LaunchTarget target, int count) {
    KS_TRY_ASSIGN(const path launcher_dir, config::resolve_launcher_dir());
    KS_TRY_ASSIGN(const config::PatcherConfig config, config::load_config());
    return launch_client(config, launcher_dir, target, count);
}

Status launch_client(const config::PatcherConfig& config, const path& launcher_dir, LaunchTarget target, int count) {
    KS_TRY_ASSIGN(const path client_dir, config::resolve_client_dir(config, launcher_dir));
    KS_TRY_ASSIGN(const path exe, executable_in(config, client_dir, target));
    if (!is_existing_file(exe)) {
        Error error("Executable not found: " + exe.string());
        config::log_line(launcher_dir, LogLevel::Error, error.message());
        return fail(std::move(error));
    }
    config::log_line(launcher_dir, LogLevel::Info, "Launching " + exe.string() + " from " + client_dir.string());

    const std::string parameters = target == LaunchTarget::Game ? build_parameters(config.launch_parameters) : "";
    for (int i = 0; i < count; ++i) {
        const int code = shell_open(exe, parameters, client_dir);
        if (code <= 32) {
            Error error("cannot launch " + exe.string(),
                        Error("Windows could not start " + exe.string() + " (ShellExecute error " +
                              std::to_string(code) + ")"));
            config::log_line(launcher_dir, LogLevel::Error, error.chain());
            return fail(std::move(error));
        }
    }
    config::log_line(launcher_dir, LogLevel::Info, "Client launch request accepted by Windows");
    return {};
}

Result<bool> is_client_running(const path& exe) {
    const std::string name = exe.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return false;
    const std::string wanted = ascii_lowercase(canonical_or_given(exe).string());

    auto processes = list_processes();
    if (!processes) return fail(kSnapshotFailed);
    for (const auto& process : *processes) {
        if (!process.image_path || !equals_ignore_ascii_case(process.exe_name, name)) continue;
        if (ascii_lowercase(process.image_path->string()) == wanted) return true;
    }
    return false;
}

}  // namespace kestrum::platform
