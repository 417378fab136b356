/*
 * Wraps one patch session so that every returned error, from finding the directory to the install,
 * ends in the same place. The session itself is a function value, which lets a caller put another
 * step in its place.
 */
#include "patcher/patch_task.hpp"

#include "transfer/patch_tree.hpp"

namespace kestrum::patcher {

SessionStep session_step(
    std::function<SessionOptions(const config::PatcherConfig&, const std::filesystem::path&)> make_options) {
    // The step owns the factory and builds a new HTTP client on each call.
    return [make_options = std::move(make_options)](const core::EventEmitter& emit, const config::PatcherConfig& config,
                                                    const std::filesystem::path& launcher_dir,
                                                    config::LogSink& log) -> Result<SessionResult> {
        KS_TRY_ASSIGN(auto client, transfer::build_http_client(config));
        return run_patch_session(emit, config, launcher_dir, client, log,
                                 make_options ? make_options(config, launcher_dir) : SessionOptions{},
                                 real_session_env());
    };
}

Result<SessionResult> run_patch_task(const core::EventEmitter& emit, const config::LauncherContext& context,
                                     const PatchTask& task) {
    config::LogSink& log = *context.log;
    // Inside the lambda an early return only sets result, so the failure block below sees it.
    auto result = [&]() -> Result<SessionResult> {
        KS_TRY_ASSIGN(const auto dir, context.launcher_dir());
        KS_TRY_ASSIGN(const auto config, context.load_config());
        return task.run_session(emit, config, dir, log);
    }();
    if (!result) {
        if (task.on_failure) task.on_failure();
        const std::string chain = result.error().chain();
        log.write(config::LogLevel::Error, chain);
        if (emit) emit(error_event(chain));
    }
    return result;
}

}  // namespace kestrum::patcher
