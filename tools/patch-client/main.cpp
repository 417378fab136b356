// patch-client: one patch session for a client directory, without a window.
//   patch-client --config FILE [--launcher-dir DIR] [--force-verify] [--json]
// Exit status: 0 when the client is ready, 1 on failure, 2 when the session handed over to the
// updater.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "config/context.hpp"
#include "config/dirs.hpp"
#include "config/log.hpp"
#include "patcher/patch_task.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "common/path_text.hpp"

namespace {

using namespace kestrum;

// A configuration document is small; anything larger is not one.
constexpr std::uint64_t kMaxConfigBytes = 1024 * 1024;

// One progress line redrawn in place on a terminal, plain lines otherwise.
class ProgressDisplay {
public:
    explicit ProgressDisplay(bool terminal) : terminal_(terminal) {}

    void show(const core::PatchProgress& p) {
        constexpr int kWidth = 30;
        const int filled = p.completed * kWidth / 100;
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(kWidth - filled), '.');
        std::string line = "[" + bar + "] " + std::to_string(p.completed) + "%  " + std::to_string(p.files_processed) +
                           "/" + std::to_string(p.files_total) + "  " + p.action;
        if (!p.status.empty()) line += " " + p.status;
        if (terminal_) {
            // Pad over the remains of a longer previous line.
            const std::size_t width = std::max(line.size(), last_width_);
            last_width_ = line.size();
            line.resize(width, ' ');
            std::fprintf(stdout, "\r%s", line.c_str());
            if (p.phase == "ready" || p.phase == "error") std::fputc('\n', stdout);
        } else {
            std::fprintf(stdout, "%s\n", line.c_str());
        }
        std::fflush(stdout);
    }

private:
    bool terminal_;
    std::size_t last_width_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs one patch session for a client directory, without a window. Like the launcher, it trusts only "
                 "the root certificates it was built with (the build's KESTRUM_CA_BUNDLE): a patch server whose "
                 "certificate comes from the publisher's own authority needs a build with that authority's root.",
                 "patch-client"};
    std::string config_file;
    std::string launcher_dir_option;
    bool force_verify = false;
    bool json_lines = false;
    app.add_option("--config", config_file, "patcher configuration document")->required();
    app.add_option("--launcher-dir", launcher_dir_option,
                   "launcher directory (default: PATCHER_GAME_DIR when set, else the current directory)");
    app.add_flag("--force-verify", force_verify, "hash every present file, ignoring the verification cache");
    app.add_flag("--json", json_lines, "print every progress event as one JSON line");
    try {
        std::vector<std::string> args = platform::program_arguments(argc, argv);
        std::reverse(args.begin(), args.end());
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    auto fail_with = [](const Error& e) {
        std::fprintf(stderr, "error: %s\n", e.chain().c_str());
        return 1;
    };

    std::mutex out;
    ProgressDisplay display(platform::stdout_is_terminal());
    const core::EventEmitter emit = [&](const core::PatchProgress& p) {
        std::lock_guard lock(out);
        if (json_lines) {
            std::fprintf(stdout, "%s\n", json::to_json(p).c_str());
            std::fflush(stdout);
        } else {
            display.show(p);
        }
    };

    // The launcher's own task, with the configuration from a file and the launcher directory from
    // the command line: a failure at any step is logged and reported as the launcher reports it.
    const config::LauncherContext context = config::launcher_context(
        [&]() -> Result<config::PatcherConfig> {
            auto text = platform::read_file(path_from_utf8(config_file), kMaxConfigBytes);
            if (!text) return fail("cannot read " + config_file, text.error());
            return config::load_config_text(*text);
        },
        [&]() -> Result<std::filesystem::path> {
            std::filesystem::path dir;
            if (!launcher_dir_option.empty()) {
                dir = path_from_utf8(launcher_dir_option);
            } else if (auto env = platform::get_env(config::kGameDirVariable)) {
                dir = path_from_utf8(*env);
            } else {
                return platform::current_directory();
            }
            // Made absolute: swapling is handed the launcher's path, and refuses a relative one with a
            // folder in it.
            if (dir.is_absolute()) return dir;
            KS_TRY_ASSIGN(const auto cwd, platform::current_directory());
            return (cwd / dir).lexically_normal();
        });
    patcher::PatchTask task;
    // This program stands in for the launcher installed in the launcher directory.
    task.run_session = patcher::session_step(
        [force_verify](const config::PatcherConfig& config, const std::filesystem::path& launcher_dir) {
            patcher::SessionOptions options;
            options.force_verify = force_verify;
            options.launcher_exe_name = ascii_lowercase(config.launcher_executable);
            options.running =
                selfupdate::RunningLauncher{launcher_dir / path_from_utf8(config.launcher_executable), platform::current_pid()};
            return options;
        });

    auto result = patcher::run_patch_task(emit, context, task);
    if (!result) return fail_with(result.error());
    return result->exit_for_update ? 2 : 0;
}
