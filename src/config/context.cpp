/*
 * Bundles a configuration loader, a directory resolver and a log that finds its directory through
 * that same resolver; the overload without arguments uses the embedded configuration and logs its
 * first load failure.
 */
#include "config/context.hpp"

#include <atomic>

#include "config/dirs.hpp"

namespace kestrum::config {

LauncherContext launcher_context(std::function<Result<PatcherConfig>()> load_config,
                                 std::function<Result<std::filesystem::path>()> launcher_dir) {
    // Copies the resolver, so it must run before the move below empties it.
    auto log = std::make_shared<LauncherDirLog>(launcher_dir);
    return LauncherContext{std::move(load_config), std::move(launcher_dir), std::move(log)};
}

std::function<Result<PatcherConfig>()> logging_first_failure(std::function<Result<PatcherConfig>()> load,
                                                             std::shared_ptr<LogSink> log) {
    // The embedded text never changes: once logged, every later failure is the same one.
    auto logged = std::make_shared<std::atomic<bool>>(false);
    // Copies of the returned function share the flag through its pointer, so together they log
    // once.
    return [load = std::move(load), log = std::move(log), logged]() -> Result<PatcherConfig> {
        auto config = load();
        // The exchange runs only on failure; of several threads failing at once, one sees false
        // and writes.
        if (!config && !logged->exchange(true)) log->write(LogLevel::Error, config.error().chain());
        return config;
    };
}

LauncherContext launcher_context() {
    auto context = launcher_context([] { return load_config(); }, [] { return resolve_launcher_dir(); });
    // Wrapped afterwards because the sink comes from the finished context.
    context.load_config = logging_first_failure(std::move(context.load_config), context.log);
    return context;
}

}  // namespace kestrum::config
