#include "patcher/transaction.hpp"

#include <algorithm>

#include "config/dirs.hpp"

namespace kestrum::patcher {

namespace {

using std::filesystem::path;
using platform::Follow;

struct PlannedUpdate {
    const RelPath* rel;
    path target;
    path staged;
    bool had_original = false;
};

struct PlannedDelete {
    const RelPath* rel;
    path target;
};

// One applied step, enough to reverse it.
struct UndoRecord {
    path client;
    std::optional<path> backup;  // where the original (or the retired file) now is
    bool retired = false;
};

class Install {
public:
    Install(const InstallDirs& dirs, FileOps& ops) : dirs_(dirs), ops_(ops), journal_(dirs.internal / kJournalName) {}

    Status run(const std::vector<FileCheck>& checks, const std::vector<RelPath>& deletes);

private:
    Status plan(const std::vector<FileCheck>& checks, const std::vector<RelPath>& deletes);
    Status apply_update(const PlannedUpdate& u);
    Status apply_delete(const PlannedDelete& d);
    // Reverses the applied steps; reports whether every step worked.
    bool undo_applied();
    // Undoes and returns the error. The journal goes only when the reversal fully worked: otherwise
    // the next session's recovery finishes it from the backup tree.
    Status abort(Error error, bool reversal_ok = true) {
        const bool ok = undo_applied() && reversal_ok;
        if (ok) (void)ops_.remove_file(journal_);
        return std::unexpected(std::move(error));
    }

    const InstallDirs& dirs_;
    FileOps& ops_;
    const path journal_;
    std::vector<PlannedUpdate> updates_;
    std::vector<PlannedDelete> deletes_;
    std::vector<UndoRecord> undo_;
};

Status Install::plan(const std::vector<FileCheck>& checks, const std::vector<RelPath>& deletes) {
    for (const auto& c : checks) {
        if (c.outcome != CheckOutcome::NeedsDownload) continue;
        KS_TRY(config::refuse_links_along(dirs_.client, c.entry.path.native()));
    }
    for (const auto& d : deletes) KS_TRY(config::refuse_links_along(dirs_.client, d.native()));

    for (const auto& c : checks) {
        if (c.outcome != CheckOutcome::NeedsDownload) continue;
        PlannedUpdate u{&c.entry.path, c.entry.path.under(dirs_.client), c.entry.path.under(dirs_.staging), false};
        const auto staged = ops_.info(u.staged, Follow::No);
        if (!staged || !staged->is_regular()) return fail("verified staged file is missing: " + u.staged.string());
        KS_TRY_ASSIGN(const auto target, ops_.info(u.target, Follow::No));
        if (target.is_directory()) return fail("cannot replace directory with file: " + u.target.string());
        u.had_original = target.is_regular();
        updates_.push_back(std::move(u));
    }
    for (const auto& rel : deletes) {
        PlannedDelete d{&rel, rel.under(dirs_.client)};
        KS_TRY_ASSIGN(const auto target, ops_.info(d.target, Follow::No));
        if (!target.exists) continue;
        if (target.is_directory()) return fail("delete manifest targets a directory: " + rel.display_path());
        if (target.is_regular()) deletes_.push_back(std::move(d));
    }
    return {};
}

Status Install::run(const std::vector<FileCheck>& checks, const std::vector<RelPath>& deletes) {
    KS_TRY(plan(checks, deletes));

    PersistentTransaction journal;
    for (const auto& u : updates_) journal.updates.push_back({u.rel->display_path(), u.had_original});
    for (const auto& d : deletes_) journal.deletes.push_back(d.rel->display_path());
    KS_TRY(ops_.write_json(journal_, json::to_json(journal)));

    for (const auto& u : updates_) KS_TRY(apply_update(u));
    for (const auto& d : deletes_) KS_TRY(apply_delete(d));

    if (auto st = ops_.remove_file(journal_); !st) return fail("cannot finalize patch transaction", std::move(st).error());
    return {};
}

Status Install::apply_update(const PlannedUpdate& u) {
    const path backup = u.rel->under(dirs_.backup / "replaced");
    std::optional<path> moved;
    auto target = ops_.info(u.target, Follow::No);
    if (!target) return abort(std::move(target).error());
    if (target->exists) {
        if (target->is_directory()) return abort(Error("cannot replace directory with file: " + u.target.string()));
        if (auto st = ops_.create_directories(backup.parent_path()); !st) {
            return abort(Error("cannot create replacement backup directory", std::move(st).error()));
        }
        if (auto st = ops_.rename(u.target, backup); !st) {
            return abort(Error("cannot stage existing file " + u.target.string(), std::move(st).error()));
        }
        moved = backup;
    }
    // On a failure below, the original goes back before the earlier steps are undone.
    auto put_back = [&] { return !moved || ops_.rename(*moved, u.target).has_value(); };
    if (auto st = ops_.create_directories(u.target.parent_path()); !st) {
        const bool ok = put_back();
        return abort(Error("cannot create client target directory", std::move(st).error()), ok);
    }
    if (auto st = ops_.rename(u.staged, u.target); !st) {
        const bool ok = put_back();
        return abort(Error("cannot install " + u.target.string(), std::move(st).error()), ok);
    }
    undo_.push_back({u.target, moved, false});
    return {};
}

Status Install::apply_delete(const PlannedDelete& d) {
    const path backup = d.rel->under(dirs_.backup / "deleted");
    auto target = ops_.info(d.target, Follow::No);
    if (!target) return abort(std::move(target).error());
    if (!target->exists) return {};
    if (target->is_directory()) return abort(Error("delete manifest targets a directory: " + d.rel->display_path()));
    if (auto st = ops_.create_directories(backup.parent_path()); !st) {
        return abort(Error("cannot create deletion backup directory", std::move(st).error()));
    }
    if (auto st = ops_.rename(d.target, backup); !st) {
        return abort(Error("cannot retire " + d.target.string(), std::move(st).error()));
    }
    undo_.push_back({d.target, backup, true});
    return {};
}

bool Install::undo_applied() {
    bool ok = true;
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
        if (it->retired) {
            ok &= ops_.create_directories(it->client.parent_path()).has_value();
            ok &= ops_.rename(*it->backup, it->client).has_value();
        } else if (it->backup) {
            // Renaming the original back replaces the installed file.
            ok &= ops_.rename(*it->backup, it->client).has_value();
        } else {
            ok &= ops_.remove_file(it->client).has_value();
        }
    }
    undo_.clear();
    return ok;
}

// A journal path: the path rules without decoding, the protected names, and no links on the way.
Result<RelPath> journal_path(const std::string& text, const path& client_dir,
                             const std::optional<std::string>& launcher_exe_name) {
    KS_TRY_ASSIGN(RelPath rel, validate_decoded_relative_path(text));
    KS_TRY(check_protected_path(rel, launcher_exe_name));
    KS_TRY(config::refuse_links_along(client_dir, rel.native()));
    return rel;
}

}  // namespace

Status install_transaction(const InstallDirs& dirs, const std::vector<FileCheck>& checks,
                           const std::vector<RelPath>& deletes, FileOps& ops) {
    Install install(dirs, ops);
    return install.run(checks, deletes);
}

Status recover_interrupted_transaction(const path& client_dir, const path& internal_dir,
                                       const std::optional<std::string>& launcher_exe_name, FileOps& ops) {
    const path journal_path_ = internal_dir / kJournalName;
    const path backup = internal_dir / "backup";
    const path staging = internal_dir / "staging";

    KS_TRY_ASSIGN(const auto journal_info, ops.info(journal_path_, Follow::No));
    if (!journal_info.exists) {
        // A backup tree without a journal belongs to an install that committed or was undone.
        KS_TRY_ASSIGN(const auto backup_info, ops.info(backup, Follow::No));
        if (backup_info.exists) {
            if (auto st = ops.remove_tree(backup); !st) {
                return fail("cannot clean an orphaned patch backup", std::move(st).error());
            }
        }
        return {};
    }

    auto text = ops.read_file(journal_path_);
    if (!text) return fail("cannot read interrupted transaction journal", std::move(text).error());
    auto journal = json::from_json<PersistentTransaction>(*text, "journal");
    if (!journal) return fail("interrupted transaction journal is invalid", std::move(journal).error());
    if (journal->schema != 1) return fail("unsupported interrupted transaction journal schema");

    for (auto it = journal->updates.rbegin(); it != journal->updates.rend(); ++it) {
        KS_TRY_ASSIGN(const RelPath rel, journal_path(it->path, client_dir, launcher_exe_name));
        const path target = rel.under(client_dir);
        KS_TRY_ASSIGN(const auto target_info, ops.info(target, Follow::No));
        if (it->had_original) {
            const path saved = rel.under(backup / "replaced");
            KS_TRY_ASSIGN(const auto saved_info, ops.info(saved, Follow::No));
            if (!saved_info.is_regular()) continue;  // the original was never moved
            if (target_info.is_regular()) {
                KS_TRY(ops.remove_file(target));
            } else if (target_info.exists) {
                return fail("cannot recover over a directory: " + target.string());
            }
            KS_TRY(ops.create_directories(target.parent_path()));
            KS_TRY(ops.rename(saved, target));
        } else if (target_info.is_regular()) {
            KS_TRY(ops.remove_file(target));
        } else if (target_info.exists) {
            return fail("cannot remove unexpected directory during recovery: " + target.string());
        }
    }
    for (auto it = journal->deletes.rbegin(); it != journal->deletes.rend(); ++it) {
        KS_TRY_ASSIGN(const RelPath rel, journal_path(*it, client_dir, launcher_exe_name));
        const path target = rel.under(client_dir);
        const path saved = rel.under(backup / "deleted");
        KS_TRY_ASSIGN(const auto saved_info, ops.info(saved, Follow::No));
        if (!saved_info.is_regular()) continue;
        KS_TRY_ASSIGN(const auto target_info, ops.info(target, Follow::No));
        if (target_info.exists) {
            return fail("cannot recover deleted file because its target already exists: " + target.string());
        }
        KS_TRY(ops.create_directories(target.parent_path()));
        KS_TRY(ops.rename(saved, target));
    }

    // The client directory is whole again. The journal goes last, so that a clean-up cut short is
    // finished by the next recovery instead of leaving staged files behind without a journal.
    for (const path& dir : {staging, backup}) {
        KS_TRY_ASSIGN(const auto info, ops.info(dir, Follow::No));
        if (info.exists) KS_TRY(ops.remove_tree(dir));
    }
    return ops.remove_file(journal_path_);
}

}  // namespace kestrum::patcher
