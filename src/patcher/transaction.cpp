#include "patcher/transaction.hpp"

#include <algorithm>

#include "config/dirs.hpp"

namespace kestrum::patcher {

namespace {

using std::filesystem::path;
using platform::Follow;
using core::CheckOutcome;
using core::FileCheck;
using core::RelPath;

Error directory_in_the_way(const path& target) {
    return Error("cannot replace directory with file: " + target.string());
}
Error deleting_a_directory(const RelPath& rel) {
    return Error("delete manifest targets a directory: " + rel.display_path());
}

// Plans and undo records hold the relative path only: a full path object per file costs about
// three hundred bytes, which for half a million files is more than the rest of the session.
struct PlannedUpdate {
    const RelPath* rel;
    bool had_original = false;
};

// One applied step, enough to reverse it.
struct UndoRecord {
    enum class Kind : std::uint8_t {
        Installed,  // a new file where there was none
        Replaced,   // a new file; the original is under backup/replaced
        Retired,    // a deleted file, now under backup/deleted
    };
    const RelPath* rel;
    Kind kind;
};

class Install {
public:
    Install(const InstallDirs& dirs, FileOps& ops) : dirs_(dirs), ops_(ops), journal_(dirs.internal / kJournalName) {}

    Status run(const std::vector<FileCheck>& checks, const std::vector<RelPath>& deletes);

private:
    Status plan(const std::vector<FileCheck>& checks, const std::vector<RelPath>& deletes);
    std::string journal_json() const;
    Status apply_update(const PlannedUpdate& u);
    Status apply_delete(const RelPath& rel);
    path replaced_backup(const RelPath& rel) const { return rel.under(dirs_.backup / "replaced"); }
    path deleted_backup(const RelPath& rel) const { return rel.under(dirs_.backup / "deleted"); }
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
    std::vector<const RelPath*> deletes_;
    std::vector<UndoRecord> undo_;
};

Status Install::plan(const std::vector<FileCheck>& checks, const std::vector<RelPath>& deletes) {
    config::DirectoryLinkCheck parent_links(dirs_.client);
    for (const auto& c : checks) {
        if (c.outcome != CheckOutcome::NeedsDownload) continue;
        KS_TRY(parent_links.check_parents(c.entry.path.display_path()));
        KS_TRY(config::refuse_link(c.entry.path.under(dirs_.client)));
    }
    for (const auto& d : deletes) KS_TRY(config::refuse_links_along(dirs_.client, d.native()));

    for (const auto& c : checks) {
        if (c.outcome != CheckOutcome::NeedsDownload) continue;
        const path staged_path = c.entry.path.under(dirs_.staging);
        const auto staged = ops_.info(staged_path, Follow::No);
        if (!staged || !staged->is_regular()) return fail("verified staged file is missing: " + staged_path.string());
        const path target_path = c.entry.path.under(dirs_.client);
        KS_TRY_ASSIGN(const auto target, ops_.info(target_path, Follow::No));
        if (target.is_directory()) return fail(directory_in_the_way(target_path));
        updates_.push_back({&c.entry.path, target.is_regular()});
    }
    for (const auto& rel : deletes) {
        KS_TRY_ASSIGN(const auto target, ops_.info(rel.under(dirs_.client), Follow::No));
        if (!target.exists) continue;
        if (target.is_directory()) return fail(deleting_a_directory(rel));
        if (target.is_regular()) deletes_.push_back(&rel);
    }
    return {};
}

Status Install::run(const std::vector<FileCheck>& checks, const std::vector<RelPath>& deletes) {
    KS_TRY(plan(checks, deletes));
    if (updates_.empty() && deletes_.empty()) return {};  // nothing to rename, nothing to journal

    KS_TRY(ops_.write_json(journal_, journal_json()));
    undo_.reserve(updates_.size() + deletes_.size());

    for (const auto& u : updates_) KS_TRY(apply_update(u));
    for (const RelPath* d : deletes_) KS_TRY(apply_delete(*d));

    if (auto st = ops_.remove_file(journal_); !st) return fail("cannot finalize patch transaction", std::move(st).error());
    return {};
}

std::string Install::journal_json() const {
    // The PersistentTransaction document, written straight from the plan rather than through a
    // copy of every path.
    json::Writer w;
    w.begin_object();
    w.key("schema");
    w.unsigned_int(1);
    w.key("updates");
    w.begin_array();
    for (const auto& u : updates_) {
        w.begin_object();
        w.key("path");
        w.string(u.rel->display_path());
        w.key("had_original");
        w.boolean(u.had_original);
        w.end_object();
    }
    w.end_array();
    w.key("deletes");
    w.begin_array();
    for (const RelPath* d : deletes_) w.string(d->display_path());
    w.end_array();
    w.end_object();
    return w.take();
}

Status Install::apply_update(const PlannedUpdate& u) {
    const path target_path = u.rel->under(dirs_.client);
    const path backup = replaced_backup(*u.rel);
    bool moved = false;
    auto target = ops_.info(target_path, Follow::No);
    if (!target) return abort(std::move(target).error());
    if (target->exists) {
        if (target->is_directory()) return abort(directory_in_the_way(target_path));
        if (auto st = ops_.create_directories(backup.parent_path()); !st) {
            return abort(Error("cannot create replacement backup directory", std::move(st).error()));
        }
        if (auto st = ops_.rename(target_path, backup); !st) {
            return abort(Error("cannot stage existing file " + target_path.string(), std::move(st).error()));
        }
        moved = true;
    }
    // On a failure below, the original goes back before the earlier steps are undone.
    auto put_back = [&] { return !moved || ops_.rename(backup, target_path).has_value(); };
    if (auto st = ops_.create_directories(target_path.parent_path()); !st) {
        const bool ok = put_back();
        return abort(Error("cannot create client target directory", std::move(st).error()), ok);
    }
    if (auto st = ops_.rename(u.rel->under(dirs_.staging), target_path); !st) {
        const bool ok = put_back();
        return abort(Error("cannot install " + target_path.string(), std::move(st).error()), ok);
    }
    undo_.push_back({u.rel, moved ? UndoRecord::Kind::Replaced : UndoRecord::Kind::Installed});
    return {};
}

Status Install::apply_delete(const RelPath& rel) {
    const path target_path = rel.under(dirs_.client);
    const path backup = deleted_backup(rel);
    auto target = ops_.info(target_path, Follow::No);
    if (!target) return abort(std::move(target).error());
    if (!target->exists) return {};
    if (target->is_directory()) return abort(deleting_a_directory(rel));
    if (auto st = ops_.create_directories(backup.parent_path()); !st) {
        return abort(Error("cannot create deletion backup directory", std::move(st).error()));
    }
    if (auto st = ops_.rename(target_path, backup); !st) {
        return abort(Error("cannot retire " + target_path.string(), std::move(st).error()));
    }
    undo_.push_back({&rel, UndoRecord::Kind::Retired});
    return {};
}

bool Install::undo_applied() {
    bool ok = true;
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
        const path client = it->rel->under(dirs_.client);
        switch (it->kind) {
            case UndoRecord::Kind::Retired:
                ok &= ops_.create_directories(client.parent_path()).has_value();
                ok &= ops_.rename(deleted_backup(*it->rel), client).has_value();
                break;
            case UndoRecord::Kind::Replaced:
                // Renaming the original back replaces the installed file.
                ok &= ops_.rename(replaced_backup(*it->rel), client).has_value();
                break;
            case UndoRecord::Kind::Installed:
                ok &= ops_.remove_file(client).has_value();
                break;
        }
    }
    undo_.clear();
    return ok;
}

// A journal path: the path rules without decoding, the protected names, and no links on the way.
Result<RelPath> journal_path(const std::string& text, const path& client_dir,
                             const std::optional<std::string>& launcher_exe_name) {
    KS_TRY_ASSIGN(RelPath rel, core::validate_decoded_relative_path(text));
    KS_TRY(core::check_protected_path(rel, launcher_exe_name));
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
