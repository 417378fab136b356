// transaction.json, the install journal, read by crash recovery over a file system held in memory
// where every backup exists and client paths exist or not by their names. Whatever the journal says, recovery changes nothing outside the client
// directory, never a protected name in it, and the journal goes last; a journal that reads is
// written and read back the same.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "patcher/transaction.hpp"

namespace {

using namespace kestrum;
using Path = std::filesystem::path;

// Nothing of this exists on disk, so the link checks along the way find nothing to refuse.
const Path kClient = "/kestrum-fuzz-nonexistent/client";
const Path kInternal = kClient / ".patcher";
const std::optional<std::string> kLauncherExe = std::string("kestrum.exe");

// Whether a path lies lexically under a directory, with no "." or ".." on the way.
bool lies_under(const Path& path, const Path& dir) {
    if (path.lexically_normal() != path) return false;
    const Path rel = path.lexically_relative(dir);
    if (rel.empty() || rel == ".") return false;
    for (const auto& part : rel) {
        if (part == ".." || part == ".") return false;
    }
    return true;
}

class MemoryOps final : public patcher::FileOps {
public:
    explicit MemoryOps(std::string journal) : journal_(std::move(journal)) {}

    Result<platform::FileInfo> info(const Path& path, platform::Follow) override {
        platform::FileInfo i;
        if (removed(path)) return i;
        if (path == kInternal / patcher::kJournalName || lies_under(path, kInternal / "backup")) {
            // The journal, and every saved file in the backup tree.
            i.exists = true;
            i.type = platform::FileType::Regular;
        } else if (path == kInternal / "staging" || path == kInternal / "backup") {
            i.exists = true;
            i.type = platform::FileType::Directory;
        } else if (lies_under(path, kClient) && !lies_under(path, kInternal)) {
            // Client paths by the length of their name: a directory, a file, or nothing.
            const std::size_t n = path.filename().native().size();
            i.exists = n % 3 != 2;
            i.type = n % 3 == 0 ? platform::FileType::Directory : platform::FileType::Regular;
        }
        return i;
    }
    Result<std::string> read_file(const Path& path) override {
        FUZZ_CHECK(path == kInternal / patcher::kJournalName, path.string());
        return journal_;
    }
    Status write_json(const Path& path, std::string_view) override {
        FUZZ_CHECK(false, "recovery wrote " + path.string());
    }
    Status rename(const Path& from, const Path& to) override {
        FUZZ_CHECK(lies_under(from, kInternal / "backup"), from.string());
        check_client_file(to);
        // The saved file goes back to where it came from.
        const bool replaced = lies_under(from, kInternal / "backup" / "replaced");
        const Path rel = from.lexically_relative(kInternal / "backup" / (replaced ? "replaced" : "deleted"));
        FUZZ_CHECK(kClient / rel == to, from.string() + " -> " + to.string());
        gone_.push_back(from);
        return {};
    }
    Status remove_file(const Path& path) override {
        if (path == kInternal / patcher::kJournalName) {
            journal_removed_ = true;
            return {};
        }
        check_client_file(path);
        gone_.push_back(path);
        return {};
    }
    Status remove_tree(const Path& path) override {
        FUZZ_CHECK(path == kInternal / "staging" || path == kInternal / "backup", path.string());
        return {};
    }
    Status create_directories(const Path& path) override {
        FUZZ_CHECK(path == kClient || lies_under(path, kClient), path.string());
        FUZZ_CHECK(!lies_under(path, kInternal) && path != kInternal, path.string());
        return {};
    }

    bool journal_removed() const { return journal_removed_; }

private:
    bool removed(const Path& path) const { return std::find(gone_.begin(), gone_.end(), path) != gone_.end(); }

    void check_client_file(const Path& path) {
        FUZZ_CHECK(!journal_removed_, "a change after the journal was removed: " + path.string());
        FUZZ_CHECK(lies_under(path, kClient) && !lies_under(path, kInternal) && path != kInternal, path.string());
        const auto rel = core::validate_decoded_relative_path(path.lexically_relative(kClient).generic_string());
        FUZZ_CHECK(rel && core::check_protected_path(*rel, kLauncherExe), path.string());
    }

    std::string journal_;
    std::vector<Path> gone_;
    bool journal_removed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::text_of(data, size));
    if (const auto journal = json::from_json<patcher::PersistentTransaction>(text, "journal")) {
        const std::string written = json::to_json(*journal);
        const auto again = json::from_json<patcher::PersistentTransaction>(written, "journal");
        FUZZ_CHECK(again && json::to_json(*again) == written, written);
    }
    MemoryOps ops(text);
    const auto recovered = patcher::recover_interrupted_transaction(kClient, kInternal, kLauncherExe, ops);
    FUZZ_CHECK(recovered.has_value() == ops.journal_removed(), recovered ? "journal kept" : "journal removed");
    return 0;
}
