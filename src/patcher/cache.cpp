/*
 * Remembers between sessions which client files were correct, as a map from path key to digest,
 * size and time. A session loads the map, asks for a verdict on a file before hashing it, and
 * after the install writes a new document from its checks. Loading and saving must agree on schema
 * 1 and on whole milliseconds, or later lookups answer Unknown.
 */
#include "patcher/cache.hpp"

#include <algorithm>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/error.hpp"
#include "platform/file_util.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "common/path_text.hpp"

namespace kestrum::patcher {

using core::CheckOutcome;
using core::FileCheck;
namespace {
// state.json for half a million files is about 75 MB; anything far beyond is not ours.
constexpr std::uint64_t kMaxStateFileBytes = 512ULL * 1024 * 1024;
}  // namespace

json::u128 modified_millis(std::uint64_t t) {
    // The unsigned subtraction below would wrap for an earlier time.
    if (t < platform::kUnixEpochTicks) return 0;
    const std::uint64_t since = t - platform::kUnixEpochTicks;
    // Drops what is below a millisecond: 12'345'678 ticks after the epoch are 1 s and 2'345'678
    // ticks, so 1000 + 234 = 1234.
    return static_cast<json::u128>(since / 10'000'000) * 1000 + (since % 10'000'000) / 10'000;
}

// No failure is reported: with an empty cache every lookup answers Unknown, which costs hashing
// but never a wrong verdict.
LocalState load_local_state(const std::filesystem::path& path) {
    auto text = platform::read_file(path, kMaxStateFileBytes);
    if (!text) return {};
    auto state = json::from_json_owned<LocalState>(std::move(*text), "state");
    if (!state || state->schema != 1) return {};
    return std::move(*state);
}

CacheVerdict cache_verdict(const LocalState& cache, const std::string& path_key, std::string_view manifest_hash,
                           std::uint64_t size, json::u128 modified) {
    const auto it = cache.files.find(path_key);
    if (it == cache.files.end()) return CacheVerdict::Unknown;
    const CachedFile& c = it->second;
    // A record without a digest is Unknown rather than Other, because Other spares the hash and
    // leaves the file to be downloaded.
    if (c.size != size || c.modified_millis != modified || c.sha256.view().empty()) return CacheVerdict::Unknown;
    return digests_equal(c.sha256, manifest_hash) ? CacheVerdict::Same : CacheVerdict::Other;
}

Status save_local_state(const std::filesystem::path& path, const std::filesystem::path& client_dir,
                        const std::vector<FileCheck>& checks) {
    // Written straight from the checks: a second copy of every path and digest would double the
    // memory of a large client at the session's end. The session hands them over in key order.
    std::vector<const FileCheck*> order;
    order.reserve(checks.size());
    for (const auto& check : checks) {
        if (check.outcome != CheckOutcome::Ignored) order.push_back(&check);
    }
    const auto by_key = [](const FileCheck* a, const FileCheck* b) {
        return a->entry.path.path_key() < b->entry.path.path_key();
    };
    // Each comparison builds two key strings, so checks that come in key order are spared the
    // sort.
    if (!std::is_sorted(order.begin(), order.end(), by_key)) std::sort(order.begin(), order.end(), by_key);

    // The document is built in memory and written by the last call, so a return from the loop
    // leaves the earlier file in place.
    json::Writer w;
    w.begin_object();
    w.key("schema");
    w.unsigned_int(1);
    w.key("files");
    w.begin_object();
    std::string digest;
    for (const FileCheck* check : order) {
        json::u128 modified = check->modified_millis;
        if (check->outcome != CheckOutcome::Verified) {
            const auto target = check->entry.path.under(client_dir);
            KS_TRY_ASSIGN(const platform::FileInfo info, platform::file_info(target, platform::Follow::Yes));
            if (!info.exists) return fail(path_to_utf8(target), platform::not_found_error());
            modified = modified_millis(info.modified);
        }
        digest = ascii_lowercase(check->entry.hash);
        w.key(check->entry.path.path_key());
        w.begin_object();
        w.key("sha256");
        w.string(digest);
        w.key("size");
        w.unsigned_int(check->entry.size);
        w.key("modified_millis");
        w.unsigned_int(modified);
        w.end_object();
    }
    w.end_object();
    w.end_object();
    return platform::write_json_text(path, w.str());
}

}  // namespace kestrum::patcher
