#pragma once
// The launcher's side of a self-update: the signed launcher descriptor (patcher.json), the version
// decision, the verified download of the new executable, and the hand-over to swapling.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "config/config.hpp"
#include "core/paths.hpp"
#include "core/progress.hpp"
#include "transfer/http.hpp"

namespace kestrum::selfupdate {

inline constexpr std::uint64_t MAX_PATCHER_UPDATE_BYTES = 536870912;
using core::kUpdaterName;

inline constexpr std::string_view kInvalidCurrentVersion = "patcher.json contains an invalid current_version";
// What the player reads when the published launcher is not a program for this system: the running
// launcher stays, and only a launcher installed again by hand gets past a publisher's mistake.
inline constexpr std::string_view kNotAProgramForThisSystem =
    "the launcher update is not a program for this system: reinstall the launcher";

struct PatcherUpdate {
    std::string current_version;
    std::string filename;
    std::vector<std::string> files_ignore;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size;

    static constexpr auto json_fields() {
        using P = PatcherUpdate;
        return std::tuple{json::req("current_version", &P::current_version), json::req("filename", &P::filename),
                          json::opt("files_ignore", &P::files_ignore), json::opt("sha256", &P::sha256),
                          json::opt("size", &P::size)};
    }
};

// "patcher.json is not valid JSON", caused by the reader's message.
Result<PatcherUpdate> parse_patcher_json(std::string_view text);

// Whether the published launcher is strictly newer than the running one, build metadata included.
Result<bool> is_newer_launcher(const PatcherUpdate& update, std::string_view launcher_version);

// The running launcher, as the updater must be told about it.
struct RunningLauncher {
    std::filesystem::path executable;
    std::uint32_t pid = 0;
};
Result<RunningLauncher> running_launcher();

// How long a launcher update that could not be put in place waits before it is tried again: a
// swap that can never work (no swapling, a launcher file the system will not let go) must not
// cost the player a download and a restart at every start.
inline constexpr std::uint64_t kFailedUpdateRetryMillis = 24ULL * 60 * 60 * 1000;

struct SelfUpdateOutcome {
    // swapling was started: the launcher must exit so that it can swap the executables.
    bool exit_for_update = false;
    // The launcher could not update itself and goes on as it is: said once to the player. The
    // same update is tried again once kFailedUpdateRetryMillis have passed.
    std::optional<std::string> notice;
};

// Downloads and checks the new executable, then starts swapling: the launcher must then exit so
// that swapling can swap the executables. When the launcher cannot update itself (swapling could
// not put this very update in place, is missing, or does not start), the result carries a notice
// instead, and until the retry time has passed (`now_millis`, Unix milliseconds) this update is
// neither downloaded nor handed over again.
Result<SelfUpdateOutcome> run_self_update(const PatcherUpdate& update, const std::filesystem::path& launcher_dir,
                                          transfer::HttpClient& client, const Url& base_url,
                                          const core::EventEmitter& emit, const RunningLauncher& running,
                                          std::uint64_t now_millis);

}  // namespace kestrum::selfupdate
