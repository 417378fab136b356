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

// Downloads and checks the new executable, then starts swapling and returns true: the launcher
// must exit so that swapling can swap the executables.
Result<bool> run_self_update(const PatcherUpdate& update, const std::filesystem::path& launcher_dir,
                             transfer::HttpClient& client, const Url& base_url, const core::EventEmitter& emit,
                             const RunningLauncher& running);

}  // namespace kestrum::selfupdate
