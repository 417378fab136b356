#include "patcher/cache.hpp"

#include "common/json_file.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace kestrum::patcher {

namespace {
// state.json for half a million files is about 75 MB; anything far beyond is not ours.
constexpr std::uint64_t kMaxStateFileBytes = 512ULL * 1024 * 1024;
}  // namespace

json::u128 modified_millis(std::uint64_t t) {
    if (t < platform::kUnixEpochTicks) return 0;
    const std::uint64_t since = t - platform::kUnixEpochTicks;
    return static_cast<json::u128>(since / 10'000'000) * 1000 + (since % 10'000'000) / 10'000;
}

LocalState load_local_state(const std::filesystem::path& path) {
    auto text = platform::read_file(path, kMaxStateFileBytes);
    if (!text) return {};
    auto state = json::from_json<LocalState>(*text, "state");
    if (!state || state->schema != 1) return {};
    return std::move(*state);
}

bool cache_entry_matches(const LocalState& cache, const std::string& path_key, std::string_view manifest_hash,
                         std::uint64_t size, json::u128 modified) {
    const auto it = cache.files.find(path_key);
    if (it == cache.files.end()) return false;
    const CachedFile& c = it->second;
    return c.size == size && digests_equal(c.sha256, manifest_hash) && c.modified_millis == modified;
}

Result<LocalState> build_local_state(const std::filesystem::path& client_dir, const std::vector<FileCheck>& checks) {
    LocalState state;
    for (const auto& check : checks) {
        if (check.outcome == CheckOutcome::Ignored) continue;
        const auto target = check.entry.path.under(client_dir);
        KS_TRY_ASSIGN(const platform::FileInfo info, platform::file_info(target, platform::Follow::Yes));
        if (!info.exists) return std::unexpected(os_error(target.string(), ENOENT));
        state.files[check.entry.path.path_key()] =
            CachedFile{ascii_lowercase(check.entry.hash), check.entry.size, modified_millis(info.modified)};
    }
    return state;
}

Status save_local_state(const std::filesystem::path& path, const LocalState& state) {
    return write_json_file(path, state);
}

}  // namespace kestrum::patcher
