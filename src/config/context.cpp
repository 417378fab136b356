/*
 * Assembles the launcher context, with the embedded configuration and the standard directory
 * lookup as defaults.
 */
#include "config/context.hpp"

#include "config/dirs.hpp"

namespace kestrum::config {

LauncherContext launcher_context(std::function<Result<PatcherConfig>()> load_config,
                                 std::function<Result<std::filesystem::path>()> launcher_dir) {
    // The log must get launcher_dir first; the next line moves it away.
    auto log = std::make_shared<LauncherDirLog>(launcher_dir);
    return LauncherContext{std::move(load_config), std::move(launcher_dir), std::move(log)};
}

LauncherContext launcher_context() {
    return launcher_context([] { return load_config(); }, [] { return resolve_launcher_dir(); });
}

}  // namespace kestrum::config
