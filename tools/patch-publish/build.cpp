// Building a patch tree from a client directory: every file placed and hashed, large files cut
// into chunk lists, the signed documents, and the delete list from the previous tree.
#include "publish.hpp"

#include <algorithm>
#include <set>

#include "common/json.hpp"
#include "common/semver.hpp"
#include "common/text.hpp"
#include "config/dirs.hpp"
#include "core/manifest.hpp"
#include "core/paths.hpp"
#include "core/signature.hpp"
#include "platform/fs.hpp"
#include "platform/program_file.hpp"
#include "platform/system.hpp"
#include "selfupdate/self_update.hpp"
#include "status/status.hpp"
#include "transfer/chunk_list.hpp"
#include "tree_files.hpp"
#include "common/path_text.hpp"

namespace kestrum::publish {

namespace {

using core::ManifestEntry;
using core::RelPath;

// The limit is inclusive: a document of exactly kMaxDocumentBytes passes and one byte more is
// refused. Failing here stops the publisher before a document goes out that the launcher would
// turn down.
Status check_document_size(std::string_view name, std::uint64_t size) {
    if (size > core::kMaxDocumentBytes) {
        return fail(std::string(name) + " would be " + std::to_string(size) + " bytes; the launcher accepts at most " +
                    std::to_string(core::kMaxDocumentBytes));
    }
    return {};
}

// Writes the pair NAME and NAME.sig, so "files.json" gets "files.json.sig" beside it. The size
// check runs before either write, and the signature covers the same bytes that were just written,
// together with the kind and the signing time.
Status write_signed(const Path& dir, const std::string& name, std::string_view kind, std::string_view document,
                    std::uint64_t created, const core::SecretKey& key) {
    KS_TRY(check_document_size(name, document.size()));
    KS_TRY(write_document(dir / name, document));
    return write_document(dir / (name + ".sig"), core::sign_document(document, kind, created, key));
}

// A copy by default (a copy-on-write clone where the file system has them): a published tree must
// not change when the client directory is edited for the next release.
Status place_file(const Path& source, const Path& target, bool hard_link) {
    KS_TRY(platform::create_directory_tree(target.parent_path()));
    // A link that cannot be made, for instance because source and target lie on different file
    // systems, is no error: control falls through to the copy below.
    if (hard_link && platform::create_hard_link(source, target)) return {};
    return platform::copy_file(source, target);
}

// Works on the text of the path alone, so it also serves for an output directory that does not
// exist yet. From /work, "../out" becomes /out; links are not resolved.
Path absolute_path(const Path& p) {
    if (p.is_absolute()) return p.lexically_normal();
    const auto cwd = platform::current_directory();
    return ((cwd ? *cwd : Path("/")) / p).lexically_normal();
}

// Compares whole components, not characters, so /a/client2 is not within /a/client although the
// text begins the same. /a/client/out is, because the components of the outer path all match
// before it ends.
bool is_within(const Path& inner, const Path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// ---- reading the client ------------------------------------------------------------------

struct ClientFile {
    std::string relative;  // segments joined by '/', as on disk
    Path source;
};

// Walks depth first and appends to `out`. The prefix is empty at the top and grows on the way
// down: "data" and then "a.bin" give "data/a.bin". Directories are entered but not recorded, so an
// empty one leaves no trace in the release. The order is that of the listing; build_tree sorts
// afterwards.
Status walk_client(const Path& dir, const std::string& prefix, std::vector<ClientFile>& out) {
    auto entries = platform::list_directory(dir);
    if (!entries) return fail("cannot list " + path_to_utf8(dir), std::move(entries).error());
    for (const auto& e : *entries) {
        const Path full = dir / path_from_utf8(e.name);
        // Comes before the entry's type is looked at, so a refusal ends the whole walk instead of
        // skipping the entry or descending into it.
        KS_TRY(config::refuse_link(full));
        const std::string relative = prefix.empty() ? e.name : prefix + "/" + e.name;
        if (e.info.is_directory()) {
            KS_TRY(walk_client(full, relative, out));
        } else if (e.info.is_regular()) {
            out.push_back(ClientFile{relative, full});
        } else {
            // Stops the build rather than leaving the entry out, which would publish a client that
            // silently lacks something the directory has.
            return fail("not a regular file or directory: " + path_to_utf8(full));
        }
    }
    return {};
}

// The names as files.json will carry them, refused exactly as the launcher would refuse them.
Result<std::vector<std::string>> manifest_names(const std::vector<ClientFile>& files,
                                                const std::optional<std::string>& launcher_name) {
    std::vector<std::string> names;
    std::vector<core::PatchFile> probe;
    names.reserve(files.size());
    probe.reserve(files.size());
    // Nothing has been hashed at this point and the names are what is being tested, so size 0 and
    // 64 digits, the length of a SHA-256 in hexadecimal, fill the other two fields.
    const std::string placeholder(64, '0');
    for (const auto& f : files) {
        std::string name = encode_file_name(f.relative);
        KS_TRY_ASSIGN(const RelPath path, core::validate_relative_path(name));
        // Encoding and then decoding must give back the name on disk. "a%20b.txt" is encoded as
        // "a%2520b.txt" and has to be read as "a%20b.txt" again; otherwise players would receive
        // the file under another name.
        if (path.display_path() != f.relative) {
            return fail("the launcher would read client file " + f.relative + " as " + path.display_path());
        }
        probe.push_back(core::PatchFile{name, 0, placeholder});
        names.push_back(std::move(name));
    }
    KS_TRY_ASSIGN(const auto manifest, core::validate_manifest(std::move(probe)));
    for (const auto& e : manifest) KS_TRY(core::check_protected_path(e.path, launcher_name));
    // One name for each client file and in the same order: TreeBuilder::run pairs names[i] with
    // client[i].
    return names;
}

// ---- the previous tree -------------------------------------------------------------------

struct PreviousTree {
    // Signing time taken from files.json.sig. The new tree has to be signed later than this.
    std::uint64_t created = 0;
    std::vector<ManifestEntry> manifest;
    // Its own delete list: a client that skips a release must still lose what that release deleted.
    std::vector<core::DeleteFile> deletes;
};

// Gathers what the next release needs from the last one: the signing time, the file names and the
// earlier deletes. A document that cannot be read or parsed fails the build, with one exception, a
// files_delete.json that does not exist, which leaves the list empty.
Result<PreviousTree> read_previous(const Path& tree) {
    auto sig_text = platform::read_file(tree / "files.json.sig", core::kMaxSignatureFileBytes);
    if (!sig_text) return fail("cannot read " + path_to_utf8((tree / "files.json.sig")), std::move(sig_text).error());
    auto sig = json::from_json<core::SignatureFile>(*sig_text, "signature");
    if (!sig) return fail("invalid signature file " + path_to_utf8((tree / "files.json.sig")), std::move(sig).error());
    auto text = platform::read_file(tree / "files.json", core::kMaxDocumentBytes);
    if (!text) return fail("cannot read " + path_to_utf8((tree / "files.json")), std::move(text).error());
    KS_TRY_ASSIGN(auto files, core::parse_files_json(*text));
    KS_TRY_ASSIGN(auto manifest, core::validate_manifest(std::move(files)));
    std::vector<core::DeleteFile> deletes;
    // A release without deletes has no list; one that cannot be read must not pass for that.
    const Path deletes_path = tree / "files_delete.json";
    if (auto d = platform::read_file(deletes_path, core::kMaxDocumentBytes)) {
        KS_TRY_ASSIGN(deletes, core::parse_files_delete_json(*d));
    } else if (d.error().kind() != ErrorKind::NotFound) {
        return fail("cannot read " + path_to_utf8(deletes_path), std::move(d).error());
    }
    return PreviousTree{sig->created, std::move(manifest), std::move(deletes)};
}

// ---- building ----------------------------------------------------------------------------

struct LauncherInfo {
    Path source;
    std::string file_name;  // on disk
    // The file name in lower case. manifest_names and TreeBuilder::run hand it to the core checks,
    // so that neither a client file nor a delete entry can claim the launcher's own name.
    std::string protected_name;
    std::vector<std::string> files_ignore;  // as patcher.json writes them
};

// Has three outcomes: an empty optional when no launcher was asked for, an error when the one
// given is unusable, and otherwise the checked details. build_tree calls it before anything is
// copied, so a wrong version or file costs no time.
Result<std::optional<LauncherInfo>> launcher_info(const BuildOptions& o) {
    if (!o.launcher) {
        // The ignore list is written into patcher.json, which exists only with a launcher. Without
        // this check the paths would be dropped unnoticed.
        if (!o.ignore.empty()) return fail("files to ignore are published with the launcher only");
        return std::optional<LauncherInfo>{};
    }
    const auto info = platform::file_info(*o.launcher, platform::Follow::Yes);
    if (!info || !info->is_regular()) return fail("launcher executable is not a file: " + o.launcher->string());
    // Every player's launcher would put it in its own place and never start again.
    if (auto st = platform::check_program_file(*o.launcher, o.launcher_kind); !st) {
        return fail("launcher executable " + path_to_utf8(*o.launcher) + " is not a " +
                        std::string(o.launcher_kind.name) + " program",
                    std::move(st).error());
    }
    // The parsed value is not kept, only the proof that it parses. The text itself is published as
    // current_version and also names a directory, as in patcher/1.4.0/.
    if (auto v = parse_semver(o.launcher_version); !v) {
        return fail("invalid launcher version " + o.launcher_version, std::move(v).error());
    }
    LauncherInfo l{*o.launcher, path_to_utf8(o.launcher->filename()), {}, {}};
    KS_TRY_ASSIGN(const RelPath name, core::validate_relative_path(encode_file_name(l.file_name)));
    if (name.display_path() != l.file_name) {
        return fail("the launcher would read its file name " + l.file_name + " as " + name.display_path());
    }
    // "Play.exe" becomes "play.exe". Only ASCII letters are folded; other characters stay as they
    // are.
    l.protected_name = ascii_lowercase(l.file_name);
    for (const auto& path : o.ignore) {
        std::string entry = encode_file_name(path);
        // Checks the form of the path, not that the client contains such a file. The encoded text
        // is what gets stored, as in the other documents.
        if (auto p = core::validate_relative_path(entry); !p) {
            return fail("cannot ignore " + path, std::move(p).error());
        }
        l.files_ignore.push_back(std::move(entry));
    }
    return std::optional<LauncherInfo>(std::move(l));
}

// Fills one directory with a release. It keeps references to the options and the key, so both must
// outlive it, and signs each document with the same `created`. The set of chunk lists grows during
// a run, so an instance serves for a single run. It does not clean up after a failure; build_tree
// does.
class TreeBuilder {
public:
    TreeBuilder(const BuildOptions& o, const core::SecretKey& key, const Path& dir, std::uint64_t created)
        : o_(o), key_(key), dir_(dir), created_(created) {}

    Result<BuildSummary> run(const std::vector<ClientFile>& client, const std::vector<std::string>& names,
                             const std::optional<PreviousTree>& previous, const std::optional<LauncherInfo>& launcher);

private:
    Result<core::PatchFile> publish_file(const ClientFile& f, const std::string& name);
    Status publish_launcher(const LauncherInfo& l);

    const BuildOptions& o_;
    const core::SecretKey& key_;
    const Path dir_;
    const std::uint64_t created_;
    // Digests of the files whose chunk list has been written. Files with equal content share one
    // list, and the size of the set becomes the count in the summary.
    std::set<std::string> chunk_lists_;
};

// Places the file first and then hashes the placed one, not the source, so the manifest describes
// the bytes in the tree even if the client directory changes in between.
Result<core::PatchFile> TreeBuilder::publish_file(const ClientFile& f, const std::string& name) {
    // The tree uses the name as on disk, the manifest the encoded one: "50%.txt" is stored as
    // files/50%.txt and listed as "50%25.txt".
    const Path target = dir_ / "files" / path_from_utf8(f.relative).make_preferred();
    auto read_error = [&](Error e) { return fail("cannot read client file " + path_to_utf8(f.source), std::move(e)); };
    if (auto st = place_file(f.source, target, o_.hard_links); !st) return read_error(std::move(st).error());
    KS_TRY_ASSIGN(const auto info, platform::file_info(target, platform::Follow::No));
    // The threshold belongs to the chunked side: a file of exactly chunked_min_bytes gets a chunk
    // list, and one byte less is simply hashed.
    if (info.size < o_.chunked_min_bytes) {
        auto digest = digest_file(target);
        if (!digest) return read_error(std::move(digest).error());
        return core::PatchFile{name, digest->size, digest->sha256};
    }
    // A large file is read once: the chunk list carries the size and digest of what was cut.
    auto list = transfer::make_chunk_list(target, o_.chunker);
    if (!list) return read_error(std::move(list).error());
    KS_TRY_ASSIGN(const auto parsed, transfer::parse_chunk_list(*list));
    if (list->size() > transfer::kMaxChunkListBytes) {
        return fail("chunk list of " + f.relative + " would be larger than the launcher accepts");
    }
    // insert reports true only for a digest not seen before, so a second identical file does not
    // write the same chunks/DIGEST.json again.
    if (chunk_lists_.insert(parsed.sha256).second) {
        KS_TRY(write_document(dir_ / "chunks" / (parsed.sha256 + ".json"), *list));
    }
    return core::PatchFile{name, parsed.size, parsed.sha256};
}

Status TreeBuilder::publish_launcher(const LauncherInfo& l) {
    const Path target = dir_ / "patcher" / o_.launcher_version / path_from_utf8(l.file_name);
    // Passes false whatever hard_links says: the launcher is copied rather than linked, so later
    // changes to the given executable do not reach the published one.
    if (auto st = place_file(l.source, target, false); !st) {
        return fail("cannot read launcher executable " + path_to_utf8(l.source), std::move(st).error());
    }
    KS_TRY_ASSIGN(const Digest digest, digest_file(target));
    if (digest.size > selfupdate::MAX_PATCHER_UPDATE_BYTES) {
        return fail("launcher executable is larger than the launcher accepts for a self-update");
    }
    selfupdate::PatcherUpdate update;
    update.current_version = o_.launcher_version;
    update.filename = encode_file_name(l.file_name);
    update.files_ignore = l.files_ignore;
    update.sha256 = digest.sha256;
    update.size = digest.size;
    return write_signed(dir_, "patcher.json", "patcher", json::to_json(update), created_, key_);
}

// Files come first, then files.json, the delete list, the launcher and the status. The first
// failure returns at once and leaves what was written so far for build_tree to remove.
Result<BuildSummary> TreeBuilder::run(const std::vector<ClientFile>& client, const std::vector<std::string>& names,
                                      const std::optional<PreviousTree>& previous,
                                      const std::optional<LauncherInfo>& launcher) {
    BuildSummary summary;
    summary.created = created_;
    std::vector<core::PatchFile> files;
    files.reserve(client.size());
    KS_TRY(platform::create_directory_tree(dir_ / "files"));
    for (std::size_t i = 0; i < client.size(); ++i) {
        KS_TRY_ASSIGN(auto file, publish_file(client[i], names[i]));
        summary.bytes += file.size;
        files.push_back(std::move(file));
        if (o_.on_progress) o_.on_progress(i + 1, client.size());
    }
    summary.files = files.size();
    summary.chunk_lists = chunk_lists_.size();
    // Must be made before the delete step, which moves `files` into validate_manifest and leaves
    // nothing to serialise.
    const std::string files_doc = json::to_json(files);
    KS_TRY(write_signed(dir_, "files.json", "files", files_doc, created_, key_));

    const std::optional<std::string> launcher_name =
        launcher ? std::optional<std::string>(launcher->protected_name) : std::nullopt;
    // With a previous tree the list is written even when it is empty, and summary.deletes is set
    // to 0. Without one there is no list and summary.deletes stays unset.
    if (previous) {
        KS_TRY_ASSIGN(const auto manifest, core::validate_manifest(std::move(files)));
        core::PathKeySet current(manifest.size());
        for (const auto& e : manifest) current.insert(e.path.display_path());
        std::vector<core::DeleteFile> deletes;
        core::PathKeySet listed(previous->manifest.size() + previous->deletes.size());
        std::vector<RelPath> kept;  // the key set holds views into these
        // Keeps the views in `listed` valid: a push_back that moved the elements would leave them
        // dangling. `add` runs once per previous file and once per earlier delete and pushes at
        // most one path each time, so the sum is enough.
        kept.reserve(previous->manifest.size() + previous->deletes.size());
        // Passes over a name that is invalid, still published or already listed. If the last tree
        // held a and b and had deleted c, and this one holds a and c, only b is listed: c has come
        // back and must survive.
        auto add = [&](const std::string& name) {
            auto rel = core::validate_relative_path(name);
            if (!rel || current.contains(rel->display_path()) || listed.contains(rel->display_path())) return;
            kept.push_back(std::move(*rel));
            listed.insert(kept.back().display_path());
            deletes.push_back(core::DeleteFile{name});
        };
        for (const auto& e : previous->manifest) add(e.name);
        for (const auto& d : previous->deletes) add(d.file_name);
        if (auto st = core::validate_deletes(deletes, manifest, launcher_name); !st) {
            return fail("the launcher would refuse files_delete.json", std::move(st).error());
        }
        summary.deletes = deletes.size();
        KS_TRY(write_signed(dir_, "files_delete.json", "deletes", json::to_json(deletes), created_, key_));
    }

    if (launcher) KS_TRY(publish_launcher(*launcher));

    // The status is the server's, not a release's: the previous tree's goes on into this one
    // unless another is given, or the launchers would lose the status and news at the switch.
    std::optional<Path> status_source = o_.status;
    if (!status_source && o_.previous && o_.carry_status) {
        const Path carried = *o_.previous / status::kStatusDocument;
        // A previous tree without a status document is fine and leaves this tree without one too.
        // Failing to find out whether it exists ends the build.
        KS_TRY_ASSIGN(const auto info, platform::file_info(carried, platform::Follow::Yes));
        if (info.exists) {
            status_source = carried;
            summary.status = StatusSource::Carried;
        }
    } else if (status_source) {
        summary.status = StatusSource::Given;
    }
    if (status_source) {
        auto text = platform::read_file(*status_source, core::kMaxDocumentBytes);
        if (!text) return fail("cannot read " + path_to_utf8(*status_source), std::move(text).error());
        // Parsing only proves that the text is JSON. The bytes are then published as read and
        // signed anew with this tree's time and key.
        if (auto parsed = json::parse(*text); !parsed) {
            return fail(path_to_utf8(*status_source) + " is not valid JSON", std::move(parsed).error());
        }
        KS_TRY(write_signed(dir_, status::kStatusDocument, status::kStatusKind, *text, created_, key_));
    }
    return summary;
}

}  // namespace

// Escapes the percent sign alone, because the launcher decodes percent sequences in names.
// "100%.txt" becomes "100%25.txt", and a name that already contains "%25" becomes "%2525", so
// decoding gives back the original.
std::string encode_file_name(std::string_view relative_path) {
    std::string out;
    out.reserve(relative_path.size());
    for (const char c : relative_path) {
        if (c == '%') {
            out += "%25";
        } else {
            out += c;
        }
    }
    return out;
}

// Checks everything it can first, builds in a temporary sibling and gives that the final name
// last. A run that fails while building therefore never shows a partial tree under the name the
// publisher asked for.
Result<BuildSummary> build_tree(const BuildOptions& o, const core::SecretKey& key) {
    // Drops a trailing separator. Without this, "release/" plus the suffix below would name a
    // child, release/.tmp-42, instead of the sibling release.tmp-42.
    const Path out = o.out_dir.has_filename() ? o.out_dir : o.out_dir.parent_path();
    const auto client_info = platform::file_info(o.client_dir, platform::Follow::Yes);
    if (!client_info || !client_info->is_directory()) {
        return fail("client directory not found: " + path_to_utf8(o.client_dir));
    }
    // A tree inside the client would be walked as client files the next time that client is
    // published.
    if (is_within(absolute_path(out), absolute_path(o.client_dir))) {
        return fail("the patch tree must not be inside the client directory");
    }
    KS_TRY(transfer::check_publishable_chunker_params(o.chunker));
    if (out.filename() == "." || out.filename() == "..") {
        return fail("the patch tree needs a directory name of its own");
    }
    // Does not follow links, so a link to an empty directory is not taken for an empty directory.
    KS_TRY_ASSIGN(const auto out_info, platform::file_info(out, platform::Follow::No));
    if (out_info.exists) {
        const auto entries = platform::list_directory(out);
        if (!out_info.is_directory() || !entries || !entries->empty()) {
            return fail(path_to_utf8(out) +
                        " already exists and is not an empty directory; publish each release into a new one");
        }
    }
    KS_TRY_ASSIGN(const auto launcher, launcher_info(o));
    std::uint64_t created = o.created.value_or(unix_now());

    std::optional<PreviousTree> previous;
    if (o.previous) {
        auto read = read_previous(*o.previous);
        if (!read) return fail("cannot use the previous tree " + o.previous->string(), std::move(read).error());
        // Without a time given, a release published within the second of the one before (a
        // script publishing two) is still signed after it.
        if (!o.created && created <= read->created) created = read->created + 1;
        // Catches a time given by hand. With the previous tree signed at 1700000000, a given
        // 1700000000 is refused; with none given and a clock ten seconds behind, the step above
        // has already made it 1700000001.
        if (created <= read->created) {
            return fail("created " + std::to_string(created) +
                        " must be later than the previous tree's files.json, signed at " +
                        std::to_string(read->created));
        }
        previous = std::move(*read);
    }

    std::vector<ClientFile> client;
    KS_TRY(walk_client(o.client_dir, "", client));
    // Listing order depends on the file system. Sorting by name gives the same client the same
    // files.json order on each run.
    std::sort(client.begin(), client.end(),
              [](const ClientFile& a, const ClientFile& b) { return a.relative < b.relative; });
    auto names = manifest_names(client, launcher ? std::optional<std::string>(launcher->protected_name) : std::nullopt);
    if (!names) return fail("the launcher would refuse the client", std::move(names).error());

    Path tmp = out;
    // The process id keeps two runs with the same target apart. A leftover from an earlier process
    // that had this id is removed next.
    tmp += ".tmp-" + std::to_string(platform::current_pid());
    if (auto st = platform::remove_tree(tmp); !st) return fail("cannot remove " + path_to_utf8(tmp), std::move(st).error());
    if (auto st = platform::create_directory_tree(tmp); !st) {
        return fail("cannot create " + path_to_utf8(tmp), std::move(st).error());
    }
    TreeBuilder builder(o, key, tmp, created);
    // The result is not returned on failure yet: the steps below test it, may replace it with
    // their own error, and the cleanup after them needs to run in either case.
    auto summary = builder.run(client, *names, previous, launcher);
    if (summary && out_info.exists) {
        // The checks above let an existing `out` through only as an empty directory, so no content
        // is lost. It goes just before the move that takes its name.
        if (auto st = platform::remove_file(out); !st) {
            summary = fail("cannot remove " + path_to_utf8(out), std::move(st).error());
        }
    }
    if (summary) {
        if (auto st = platform::replace_file(tmp, out); !st) {
            summary = fail("cannot move " + path_to_utf8(tmp) + " to " + path_to_utf8(out), std::move(st).error());
        }
    }
    // A failed cleanup is ignored so that the caller sees the error that ended the build.
    if (!summary) (void)platform::remove_tree(tmp);
    // Windows names no publisher for an unsigned program, and antivirus trusts it less; the
    // signature is part of the digest published here, so it cannot be added afterwards.
    if (summary && launcher && o.launcher_kind.format == platform::ProgramFormat::WindowsGui) {
        auto is_signed = platform::has_certificate_table(launcher->source);
        // Stays false when the executable could not be examined, so the warning appears only for a
        // program known to have no signature.
        summary->launcher_unsigned = is_signed && !*is_signed;
    }
    return summary;
}

}  // namespace kestrum::publish
