/*
 * Forwards to the standard library and platform layer without state of its own, so one instance
 * can serve many sessions.
 */
#include "patcher/session_env.hpp"

#include <thread>

#include "platform/fs.hpp"
#include "platform/launch.hpp"

namespace kestrum::patcher {

// Blocks only the calling thread, so other download workers keep going.
void SessionEnv::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

Result<bool> SessionEnv::is_client_running(const std::filesystem::path& game_exe) {
    return platform::is_client_running(game_exe);
}

Result<std::uint64_t> SessionEnv::free_space(const std::filesystem::path& dir) { return platform::free_space(dir); }

FileOps& SessionEnv::file_ops() { return real_file_ops(); }

void SessionEnv::before_hash(const std::filesystem::path&) {}

SessionEnv& real_session_env() {
    // Built on the first call, exactly once even when threads race.
    static SessionEnv env;
    return env;
}

}  // namespace kestrum::patcher
