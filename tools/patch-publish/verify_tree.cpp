// Checking a published patch tree as a launcher would find it.
#include "publish.hpp"

#include "authenticode.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/semver.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "config/dirs.hpp"
#include "core/manifest.hpp"
#include "core/paths.hpp"
#include "core/signature.hpp"
#include "platform/fs.hpp"
#include "platform/program_file.hpp"
#include "selfupdate/self_update.hpp"
#include "transfer/chunk_list.hpp"
#include "tree_files.hpp"
#include "common/path_text.hpp"

namespace kestrum::publish {

namespace {

using core::ManifestEntry;
using core::RelPath;

// Filled only after the signature over these bytes was verified, so what is parsed later is
// exactly what was checked, without a second read of the file.
struct SignedText {
    std::string bytes;
    std::uint64_t created = 0;
};

// A missing document is an error only when `required`; otherwise the result is an empty optional,
// so with `required` true a successful result always holds a value. A document that exists must be
// signed, even an optional one.
Result<std::optional<SignedText>> read_signed(const Path& tree, const std::string& name, std::string_view kind,
                                              const core::PublicKey& key, bool required) {
    const Path doc = tree / name;
    KS_TRY_ASSIGN(const auto info, platform::file_info(doc, platform::Follow::No));
    if (!info.exists) {
        if (required) return fail(name + " is missing");
        return std::optional<SignedText>{};
    }
    auto text = platform::read_file(doc, core::kMaxDocumentBytes);
    if (!text) return fail("cannot read " + name, std::move(text).error());
    // Looked up on its own so that an unsigned document gets its own message, distinct from a
    // signature that exists but cannot be read.
    KS_TRY_ASSIGN(const auto sig_info, platform::file_info(sig_path(doc), platform::Follow::No));
    if (!sig_info.exists) return fail(core::not_signed(name));
    auto sig = platform::read_file(sig_path(doc), core::kMaxSignatureFileBytes);
    if (!sig) return fail("cannot read " + name + ".sig", std::move(sig).error());
    // The kind goes into the check with the bytes, so each caller must pass the one that belongs
    // to the document's name.
    auto created = core::verify_signature(key, kind, *text, *sig);
    if (!created) return fail(name + " was refused", std::move(created).error());
    return std::optional<SignedText>(SignedText{std::move(*text), *created});
}

// Size first, then one read that checks every chunk of the list (when there is one) and the
// whole digest.
Status check_published_file(const Path& file, const std::string& label, std::uint64_t size, std::string_view sha256,
                            const transfer::ChunkList* list, const std::string& list_label) {
    KS_TRY_ASSIGN(const auto info, platform::file_info(file, platform::Follow::No));
    if (!info.is_regular()) return fail(label + " is missing or not a regular file");
    // Compared before anything is read: a file of the wrong size is refused without hashing it.
    if (info.size != size) {
        return fail(label + " has " + std::to_string(info.size) + " bytes, but " + std::to_string(size) +
                    " are published");
    }
    auto opened = platform::File::open(file, platform::File::Mode::Read);
    if (!opened) return fail("cannot read " + label, std::move(opened).error());
    Sha256 whole, part;
    std::size_t chunk = 0;
    // Bytes the current chunk still lacks. It stays 0 without a list or with an empty one, and the
    // loop below is then never entered.
    std::uint64_t chunk_left = list && !list->chunks.empty() ? list->chunks[0].length : 0;
    std::uint64_t total = 0;
    std::string buf(kReadBlock, '\0');
    for (;;) {
        KS_TRY_ASSIGN(const std::size_t n, opened->read(std::as_writable_bytes(std::span(buf))));
        if (n == 0) break;
        std::string_view block(buf.data(), n);
        total += n;
        whole.update(block);
        // Chunk ends and block ends are independent: one block may finish several chunks, and one
        // chunk may span several blocks. With full blocks of 1048576 bytes and chunks of 700000
        // and 600000, the first block gives 700000 bytes to chunk 0 and 348576 to chunk 1, which
        // waits for 251424 more from the next block.
        while (list && !block.empty() && chunk < list->chunks.size()) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left, block.size()));
            part.update(block.substr(0, take));
            block.remove_prefix(take);
            chunk_left -= take;
            if (chunk_left == 0) {
                // The same hasher goes on to the next chunk, so this relies on finish_hex leaving
                // it ready for new input.
                if (!digests_equal(part.finish_hex(), list->chunks[chunk].sha256)) {
                    return fail("chunk " + std::to_string(chunk) + " of " + list_label + " does not match " + label);
                }
                // After the last chunk `chunk` equals the list's size, which ends the loop; any
                // bytes left over count only towards the whole digest.
                if (++chunk < list->chunks.size()) chunk_left = list->chunks[chunk].length;
            }
        }
    }
    // The size was looked up before the file was opened, so a different count here means that it
    // grew or shrank in between.
    if (total != size) return fail(label + " changed while it was read");
    if (!digests_equal(whole.finish_hex(), sha256)) return fail(label + " does not match its published SHA-256");
    return {};
}

// Appends every entry below `dir` that is not a directory, whatever its type, so odd entries also
// show up as unlisted. Empty directories leave no trace. Names are joined with '/' because
// verify_tree compares them with the manifest's display paths.
Status collect_tree_files(const Path& dir, const std::string& prefix, std::vector<std::string>& out) {
    auto entries = platform::list_directory(dir);
    if (!entries) return fail("cannot list " + path_to_utf8(dir), std::move(entries).error());
    for (const auto& e : *entries) {
        const std::string relative = prefix.empty() ? e.name : prefix + "/" + e.name;
        if (e.info.is_directory()) {
            KS_TRY(collect_tree_files(dir / path_from_utf8(e.name), relative, out));
        } else {
            out.push_back(relative);
        }
    }
    return {};
}

// The name must be 64 lower-case hexadecimal digits and the five characters of ".json", 69 in all.
// Upper case is refused because lists are looked up by lower-cased digest. The length test comes
// first, as it makes `begin() + 64` valid.
bool is_chunk_list_name(std::string_view name) {
    if (name.size() != 64 + 5 || !name.ends_with(".json")) return false;
    return std::all_of(name.begin(), name.begin() + 64,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}


}  // namespace

// The order matters: signatures come before any parsing, patcher.json before the manifest because
// the launcher's name is needed to check it, and chunk lists before the files so that each file is
// read once for both its chunks and its digest.
Result<TreeSummary> verify_tree(std::string_view public_key_hex, const Path& tree, const TreeChecks& checks) {
    KS_TRY_ASSIGN(const auto key, config::parse_manifest_public_key(public_key_hex));
    TreeSummary summary;

    KS_TRY_ASSIGN(const auto files_doc, read_signed(tree, "files.json", "files", key, true));
    KS_TRY_ASSIGN(const auto deletes_doc, read_signed(tree, "files_delete.json", "deletes", key, false));
    KS_TRY_ASSIGN(const auto patcher_doc, read_signed(tree, "patcher.json", "patcher", key, false));
    KS_TRY_ASSIGN(const auto status_doc, read_signed(tree, "status.json", "status", key, false));
    // The tree's time is that of files.json alone; republish_tree compares it with the newest
    // tree's files.json.
    summary.created = files_doc->created;
    summary.status = status_doc.has_value();

    // The launcher's file name is protected from the manifest, as in the launcher it describes.
    std::optional<selfupdate::PatcherUpdate> update;
    std::optional<RelPath> launcher_file;
    std::optional<std::string> launcher_name;
    if (patcher_doc) {
        KS_TRY_ASSIGN(update, selfupdate::parse_patcher_json(patcher_doc->bytes));
        // The version becomes a directory name in the launcher's path below, so it has to parse
        // before it is used there.
        if (auto v = parse_semver(update->current_version); !v) {
            return fail(std::string(selfupdate::kInvalidCurrentVersion), std::move(v).error());
        }
        if (!update->sha256 || !is_sha256_hex(*update->sha256)) return fail("patcher.json has no valid sha256");
        KS_TRY_ASSIGN(launcher_file, core::validate_relative_path(update->filename));
        // Exactly one segment is what lets the launcher check below take `front()` as the whole
        // name.
        if (launcher_file->segments().size() != 1) return fail("patcher.json filename must not contain directories");
        for (const auto& entry : update->files_ignore) KS_TRY(core::validate_relative_path(entry));
        launcher_name = launcher_file->path_key();
        summary.launcher_version = update->current_version;
    }

    KS_TRY_ASSIGN(auto files, core::parse_files_json(files_doc->bytes));
    KS_TRY_ASSIGN(const auto manifest, core::validate_manifest(std::move(files)));
    for (const auto& e : manifest) KS_TRY(core::check_protected_path(e.path, launcher_name));
    if (deletes_doc) {
        KS_TRY_ASSIGN(const auto deletes, core::parse_files_delete_json(deletes_doc->bytes));
        KS_TRY(core::validate_deletes(deletes, manifest, launcher_name));
        // Left empty without files_delete.json, which differs from a list of zero entries:
        // describe prints "0 deletes" only for the latter.
        summary.deletes = deletes.size();
    }

    // Chunk lists by the digest they describe; the launcher asks for them in lower case.
    std::map<std::string, const ManifestEntry*> by_hash;
    // Files with equal content share a digest, and the first one stands for them all. The pointers
    // refer into `manifest`, which must stay unchanged while this map is used.
    for (const auto& e : manifest) by_hash.try_emplace(ascii_lowercase(e.hash), &e);
    std::map<std::string, transfer::ChunkList> lists;
    KS_TRY_ASSIGN(const auto chunks_info, platform::file_info(tree / "chunks", platform::Follow::No));
    if (chunks_info.exists) {
        auto entries = platform::list_directory(tree / "chunks");
        if (!entries) return fail("cannot list chunks", std::move(entries).error());
        // Sorted so that the first problem reported does not depend on the order in which the
        // directory is listed.
        std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        for (const auto& e : *entries) {
            const std::string label = "chunks/" + e.name;
            if (!e.info.is_regular() || !is_chunk_list_name(e.name)) return fail(label + " is not a chunk list");
            const std::string hash = e.name.substr(0, 64);
            const auto owner = by_hash.find(hash);
            // A leftover list for content no longer published is an error, not something to skip.
            if (owner == by_hash.end()) return fail(label + " belongs to no file of files.json");
            auto text = platform::read_file(tree / "chunks" / path_from_utf8(e.name), transfer::kMaxChunkListBytes);
            if (!text) return fail("cannot read " + label, std::move(text).error());
            auto list = transfer::parse_chunk_list(*text);
            if (!list) return fail(label + " was refused", std::move(list).error());
            if (auto st = transfer::check_chunk_list(*list, *owner->second); !st) {
                return fail(label + " was refused", std::move(st).error());
            }
            lists.emplace(hash, std::move(*list));
        }
    }
    summary.chunk_lists = lists.size();

    const Path files_dir = tree / "files";
    std::set<std::string> listed;
    for (const auto& e : manifest) {
        const std::string label = "files/" + e.path.display_path();
        KS_TRY(config::refuse_links_along(files_dir, e.path.native()));
        // Looked up by digest, so files with the same content are all checked against the one
        // list.
        const auto list = lists.find(ascii_lowercase(e.hash));
        const bool has_list = list != lists.end();
        KS_TRY(check_published_file(e.path.under(files_dir), label, e.size, e.hash, has_list ? &list->second : nullptr,
                                    has_list ? "chunks/" + list->first + ".json" : std::string()));
        listed.insert(e.path.display_path());
        summary.bytes += e.size;
    }
    summary.files = manifest.size();
    std::vector<std::string> present;
    // The opposite direction: every listed file was found above, and now nothing else may lie
    // under files/. An absent directory passes only with an empty manifest, since any listed file
    // would already have failed.
    KS_TRY_ASSIGN(const auto files_info, platform::file_info(files_dir, platform::Follow::No));
    if (files_info.is_directory()) KS_TRY(collect_tree_files(files_dir, "", present));
    std::sort(present.begin(), present.end());
    for (const auto& p : present) {
        if (!listed.contains(p)) return fail("files/" + p + " is not listed in files.json");
    }

    if (update) {
        const std::string segment(launcher_file->segments().front());
        // Version "1.4.0" with filename "launcher.exe" gives patcher/1.4.0/launcher.exe.
        const Path exe = tree / "patcher" / update->current_version / path_from_utf8(segment);
        const std::string label = "patcher/" + update->current_version + "/" + segment;
        KS_TRY_ASSIGN(const auto info, platform::file_info(exe, platform::Follow::No));
        // The size is optional in patcher.json. Without it only the digest can be compared, and
        // the test for a regular file, otherwise made by check_published_file, has to be made
        // here.
        if (!update->size) {
            if (!info.is_regular()) return fail(label + " is missing or not a regular file");
            KS_TRY_ASSIGN(const Digest d, digest_file(exe));
            if (!digests_equal(d.sha256, *update->sha256)) return fail(label + " does not match its published SHA-256");
        } else {
            KS_TRY(check_published_file(exe, label, *update->size, *update->sha256, nullptr, {}));
        }
        if (checks.require_signature) {
            // Tested first so that a program for another system is reported as such rather than as
            // a bad signature.
            if (auto st = platform::check_program_file(exe, platform::kWindowsX64); !st) {
                return fail(label + " cannot carry an Authenticode signature", std::move(st).error());
            }
            auto signer = verify_authenticode(exe, checks.trusted);
            if (!signer) return fail(label + " is not validly signed", std::move(signer).error());
            summary.launcher_signer = signer->subject;
        }
    } else if (checks.require_signature) {
        // Without this, a tree with no launcher would pass a check that asks for a signed one.
        return fail("a signed launcher is required, but the tree publishes no launcher (no patcher.json)");
    }
    return summary;
}

// Optional parts appear only when set, for example "OK: 3 files (1200 bytes), 1 chunk lists,
// status, signed at 1700000000". The signer has no comma before it because it continues the
// launcher part, and verify_tree sets it only when there is a launcher.
std::string describe(const TreeSummary& s) {
    std::string line = "OK: " + std::to_string(s.files) + " files (" + std::to_string(s.bytes) + " bytes), " +
                       std::to_string(s.chunk_lists) + " chunk lists";
    if (s.deletes) line += ", " + std::to_string(*s.deletes) + " deletes";
    if (s.launcher_version) line += ", launcher " + *s.launcher_version;
    if (s.launcher_signer) line += " signed by " + *s.launcher_signer;
    if (s.status) line += ", status";
    line += ", signed at " + std::to_string(s.created);
    return line;
}

}  // namespace kestrum::publish
