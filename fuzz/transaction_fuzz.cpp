// transaction.json, the install journal, read by crash recovery in a scratch launcher directory
// (on tmpfs when there is one) whose backup tree holds a saved copy of every path the journal
// names, beside a directory outside the client that a link in the client points to. Whatever the
// journal says, recovery changes nothing outside the client directory and never a protected name
// in it, and the journal goes exactly when recovery succeeds; a journal that reads is written and
// read back the same.
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"
#include "patcher/transaction.hpp"

namespace {

using namespace kestrum;
using Path = std::filesystem::path;

const std::optional<std::string> kLauncherExe = std::string("kestrum.exe");

Path scratch_root() {
    const Path base = std::filesystem::is_directory("/dev/shm") ? Path("/dev/shm") : std::filesystem::temp_directory_path();
    // Its own directory for each process: libFuzzer may run several at once.
    return base / ("kestrum-fuzz-transaction-" + std::to_string(std::random_device{}()));
}

void put(const Path& path, const std::string& content) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream(path, std::ios::binary) << content;
}

std::string get(const Path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every file below a directory, with its content, as one text.
std::string listing(const Path& dir) {
    std::string out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        out += it->path().string() + "=" + (it->is_regular_file() ? get(it->path()) : "") + "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::text_of(data, size));
    const auto journal = json::from_json<patcher::PersistentTransaction>(text, "journal");
    if (journal) {
        const std::string written = json::to_json(*journal);
        const auto again = json::from_json<patcher::PersistentTransaction>(written, "journal");
        FUZZ_CHECK(again && json::to_json(*again) == written, written);
    }

    // Removed when the process ends.
    static const struct Scratch {
        Path path = scratch_root();
        ~Scratch() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } scratch;
    const Path& root = scratch.path;
    const Path client = root / "client";
    const Path internal = client / ".patcher";
    const Path outside = root / "outside";
    std::filesystem::remove_all(root);
    put(outside / "victim.bin", "outside");
    put(client / "kestrum.exe", "the launcher");
    put(internal / "trust.json", "trust");
    put(internal / patcher::kJournalName, text);
    std::filesystem::create_directory_symlink(outside, client / "link");
    if (journal) {
        // A saved copy for every path, so that recovery has something to move; every other
        // update also left its new file in place.
        bool installed = false;
        const auto save = [&](const std::string& p, bool update) {
            const auto rel = core::validate_decoded_relative_path(p);
            if (!rel || !core::check_protected_path(*rel, kLauncherExe)) return;
            put(rel->under(internal / "backup" / "replaced"), "saved " + p);
            put(rel->under(internal / "backup" / "deleted"), "retired " + p);
            if (update && (installed = !installed)) put(rel->under(client), "new " + p);
        };
        for (const auto& u : journal->updates) save(u.path, true);
        for (const auto& d : journal->deletes) save(d, false);
    }
    const std::string outside_before = listing(outside);

    const auto recovered = patcher::recover_interrupted_transaction(client, internal, kLauncherExe);
    FUZZ_CHECK(listing(outside) == outside_before, "outside changed");
    FUZZ_CHECK(get(client / "kestrum.exe") == "the launcher", "the launcher changed");
    FUZZ_CHECK(get(internal / "trust.json") == "trust", "trust.json changed");
    FUZZ_CHECK(std::filesystem::is_symlink(client / "link"), "the link changed");
    FUZZ_CHECK(recovered.has_value() == !std::filesystem::exists(internal / patcher::kJournalName),
               recovered ? "journal kept" : "journal removed: " + recovered.error().chain());
    return 0;
}
