// Undoing a release: an older release's content published again as a new tree, signed later than
// the newest one. A launcher refuses a files.json signed earlier than the one it installed (its
// guard against a rollback), so serving the older tree again would stop every launcher that took
// the bad release; a new signature on the old content is what they accept.
#include "publish.hpp"

#include "common/hex.hpp"
#include "common/path_text.hpp"
#include "core/paths.hpp"
#include "core/signature.hpp"
#include "platform/fs.hpp"
#include "platform/program_file.hpp"
#include "selfupdate/self_update.hpp"

namespace kestrum::publish {

namespace {

// The launcher that the older tree published, to be published with it again.
struct PublishedLauncher {
    Path executable;
    std::string version;
    platform::ProgramKind kind;
    std::vector<std::string> ignore;  // as BuildOptions takes them: client paths
};

Result<std::optional<PublishedLauncher>> published_launcher(const Path& tree) {
    const Path descriptor = tree / "patcher.json";
    auto text = platform::read_file(descriptor, core::kMaxDocumentBytes);
    if (!text) {
        if (text.error().kind() == ErrorKind::NotFound) return std::optional<PublishedLauncher>{};
        return fail("cannot read " + path_to_utf8(descriptor), std::move(text).error());
    }
    KS_TRY_ASSIGN(const auto update, selfupdate::parse_patcher_json(*text));
    KS_TRY_ASSIGN(const core::RelPath name, core::validate_relative_path(update.filename));
    PublishedLauncher l{tree / "patcher" / path_from_utf8(update.current_version) / name.native(), update.current_version,
                        platform::kOwnProgramKind, {}};
    // It was checked for its players' system when it was first published; that system is the one
    // whose program it is.
    bool found = false;
    for (const auto& kind : {platform::kOwnProgramKind, platform::kWindowsX64, platform::kLinuxX64, platform::kLinuxArm64}) {
        if (platform::check_program_file(l.executable, kind)) {
            l.kind = kind;
            found = true;
            break;
        }
    }
    if (!found) return fail("the launcher " + path_to_utf8(l.executable) + " is not a program of any system");
    for (const auto& entry : update.files_ignore) {
        KS_TRY_ASSIGN(const core::RelPath path, core::validate_relative_path(entry));
        l.ignore.push_back(path.display_path());
    }
    return std::optional<PublishedLauncher>(std::move(l));
}

}  // namespace

Result<RepublishSummary> republish_tree(const RepublishOptions& o, const core::SecretKey& key) {
    const std::string public_key = hex_encode(key.public_key().bytes);
    // The content comes back exactly as it was: every file is checked against its signed digest.
    auto from = verify_tree(public_key, o.from);
    if (!from) return fail("cannot republish " + path_to_utf8(o.from), std::move(from).error());
    // Only the newest tree's signing time matters: its files may be what went wrong.
    auto newest = verify_file(public_key, "files", o.previous / "files.json");
    if (!newest) return fail("cannot use the newest tree " + path_to_utf8(o.previous), std::move(newest).error());
    if (from->created >= *newest) {
        return fail(path_to_utf8(o.from) + " (signed at " + std::to_string(from->created) + ") is not older than " +
                    path_to_utf8(o.previous) + " (signed at " + std::to_string(*newest) +
                    "): give the release to bring back as --from and the newest published one as --previous");
    }
    KS_TRY_ASSIGN(const auto launcher, published_launcher(o.from));

    BuildOptions build;
    build.client_dir = o.from / "files";
    build.out_dir = o.out_dir;
    // Against the newest tree: what only it added is deleted from the launchers that installed it.
    build.previous = o.previous;
    build.created = o.created;
    build.chunked_min_bytes = o.chunked_min_bytes;
    build.chunker = o.chunker;
    if (launcher) {
        build.launcher = launcher->executable;
        build.launcher_version = launcher->version;
        build.launcher_kind = launcher->kind;
        build.ignore = launcher->ignore;
    }
    build.on_progress = o.on_progress;
    auto built = build_tree(build, key);
    if (!built) return fail("cannot republish " + path_to_utf8(o.from), std::move(built).error());
    return RepublishSummary{*built, from->created, *newest, launcher ? launcher->version : std::string()};
}

}  // namespace kestrum::publish
