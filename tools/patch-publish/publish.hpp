#pragma once
// The publisher's side of the patch server: signing keys, signed documents, chunk lists and whole
// patch trees, all made and checked with the launcher's own rules.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/program_file.hpp"
#include "core/ed25519.hpp"
#include "transfer/chunk_list.hpp"
#include "transfer/fastcdc.hpp"

namespace kestrum::publish {

using Path = std::filesystem::path;

// The kinds of signed document the launcher fetches.
inline constexpr std::array<std::string_view, 4> kDocumentKinds = {"files", "deletes", "patcher", "status"};

inline constexpr std::uint64_t kDefaultChunkedMinBytes = 16 * 1024 * 1024;
inline constexpr transfer::ChunkerParams kDefaultChunker = transfer::kDefaultChunker;

// The current time as Unix seconds.
std::uint64_t unix_now();

// The file name as files.json writes it: the launcher percent-decodes names, so '%' becomes "%25";
// everything else is written as it is.
std::string encode_file_name(std::string_view relative_path);

// Creates a new secret key file (the seed as 64 lower-case hexadecimal digits and a newline)
// readable by its owner only; returns the public key as 64 lower-case hexadecimal digits.
Result<std::string> keygen(const Path& secret_key_file);
// Messages never quote the file's content.
Result<core::SecretKey> load_secret_key(const Path& secret_key_file);

// Writes "{doc}.sig" for a document.
Status sign_file(const Path& document, std::string_view kind, std::uint64_t created, const core::SecretKey& key);
// Checks a document against "{doc}.sig" as the launcher does; returns the signature's `created`.
Result<std::uint64_t> verify_file(std::string_view public_key_hex, std::string_view kind, const Path& document);

struct BuildOptions {
    Path client_dir;
    Path out_dir;
    std::optional<Path> previous;
    // Unix seconds for every signature; nullopt: the current time, or one second after the previous
    // tree's when that is not earlier.
    std::optional<std::uint64_t> created;
    std::uint64_t chunked_min_bytes = kDefaultChunkedMinBytes;
    transfer::ChunkerParams chunker = kDefaultChunker;
    // The launcher executable and its version, published as patcher.json.
    std::optional<Path> launcher;
    std::string launcher_version;
    // The system the launcher is for: the players' (a Windows launcher published from Linux, say).
    platform::ProgramKind launcher_kind = platform::kOwnProgramKind;
    // files_ignore of patcher.json: client paths, written like file names.
    std::vector<std::string> ignore;
    // status.json to publish; without it, the previous tree's is carried on (re-signed, its bytes
    // unchanged) unless carry_status is false.
    std::optional<Path> status;
    bool carry_status = true;
    // Publish files as hard links to the client's files instead of copies. Only safe when the
    // client directory is never edited in place afterwards: an edit would change the published
    // bytes under their signed digest.
    bool hard_links = false;
    // Called after each client file is hashed, with the count done and the total.
    std::function<void(std::size_t, std::size_t)> on_progress;
};

// Where a new tree's status.json came from.
enum class StatusSource { None, Given, Carried };

struct BuildSummary {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::size_t chunk_lists = 0;
    std::optional<std::size_t> deletes;  // when files_delete.json was written
    std::uint64_t created = 0;
    bool launcher_unsigned = false;  // a Windows launcher published without an Authenticode signature
    StatusSource status = StatusSource::None;
};

// Writes a complete patch tree into out_dir, which must not exist or be empty.
Result<BuildSummary> build_tree(const BuildOptions& options, const core::SecretKey& key);

struct RepublishOptions {
    Path from;      // the older release to bring back
    Path previous;  // the newest release the launchers may have installed
    Path out_dir;
    std::optional<std::uint64_t> created;  // nullopt: the current time
    std::uint64_t chunked_min_bytes = kDefaultChunkedMinBytes;
    transfer::ChunkerParams chunker = kDefaultChunker;
    std::function<void(std::size_t, std::size_t)> on_progress{};
};

struct RepublishSummary {
    BuildSummary build;
    std::uint64_t from_created = 0;
    std::uint64_t previous_created = 0;
    std::string launcher_version;  // empty when the older tree published no launcher
};

// Writes into out_dir the content of the older tree `from` (its files, and its launcher with its
// version and ignore list) as a new release signed later than `previous`, with a delete list
// against `previous` and previous's status carried on. `from` is verified whole first.
Result<RepublishSummary> republish_tree(const RepublishOptions& options, const core::SecretKey& key);

struct TreeSummary {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::size_t chunk_lists = 0;
    std::optional<std::size_t> deletes;
    std::optional<std::string> launcher_version;
    std::optional<std::string> launcher_signer;  // when its Authenticode signature was required
    bool status = false;
    std::uint64_t created = 0;
};

// What verify_tree checks beyond what the launcher does.
struct TreeChecks {
    // The published launcher must be a Windows program with a valid Authenticode signature,
    // trusted by the authorities of `trusted` (a PEM file) or, without it, by the system's.
    bool require_signature = false;
    std::optional<Path> trusted;
};

// Checks a patch tree as a launcher would find it: every signature, every file, every chunk list.
// Fails with the first problem.
Result<TreeSummary> verify_tree(std::string_view public_key_hex, const Path& tree, const TreeChecks& checks = {});

// One line describing a verified tree.
std::string describe(const TreeSummary& summary);

}  // namespace kestrum::publish
