#include "patcher/transaction.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "config/dirs.hpp"
#include "platform/error.hpp"
#include "platform/file_util.hpp"
#include "common/path_text.hpp"

namespace kestrum::patcher {

namespace {

using std::filesystem::path;
using platform::Create;
using platform::Directory;
using platform::Follow;
using core::CheckOutcome;
using core::FileCheck;
using core::RelPath;

Error directory_in_the_way(const path& target) {
    return Error("cannot replace directory with file: " + path_to_utf8(target));
}
Error deleting_a_directory(const RelPath& rel) {
    return Error("delete manifest targets a directory: " + rel.display_path());
}

// The directories of one tree (the client, staging, the backup), each opened below the tree's
// root without following a link, so that what was checked is what is written: a directory
// replaced by a link fails with the link refusal instead of sending files elsewhere. Directories
// stay open while their files are worked on, and every directory changed is flushed once, when
// the phase ends, instead of once per file.
class Tree {
public:
    Tree(FileOps& ops, path root) : ops_(ops), root_(std::move(root)) {}

    // The directory `rel` below the root; nullptr when it (or a directory above it) is missing
    // and create is No. Creating counts the new directories as changed.
    Result<const Directory*> dir(const path& rel, Create create) {
        const std::string key = generic_path_to_utf8(rel);
        if (auto it = open_.find(key); it != open_.end()) return &it->second;
        if (create == Create::No && missing_.contains(key)) return nullptr;
        if (!root_dir_.is_open()) {
            auto root = ops_.open_root(root_);
            if (!root) {
                if (create == Create::No && root.error().kind() == ErrorKind::NotFound) return nullptr;
                return fail(at(std::move(root).error(), {}));
            }
            root_dir_ = std::move(*root);
        }
        auto d = ops_.open_below(root_dir_, rel, create);
        if (!d) {
            if (create == Create::No && d.error().kind() == ErrorKind::NotFound) {
                missing_.insert(key);
                return nullptr;
            }
            return fail(at(std::move(d).error(), rel));
        }
        if (create == Create::Yes) {
            missing_.clear();
            for (path p = rel; !p.empty(); p = p.parent_path()) changed_.insert(generic_path_to_utf8(p));
            changed_.insert({});
        }
        if (open_.size() >= kKeptOpen) open_.clear();
        return &open_.emplace(key, std::move(*d)).first->second;
    }
    // The directory holding a file, and the file's name in it.
    Result<const Directory*> parent_of(const RelPath& rel, Create create) { return dir(rel.native().parent_path(), create); }
    static path name_of(const RelPath& rel) { return rel.native().filename(); }
    path full(const RelPath& rel) const { return rel.under(root_); }
    path full(const path& rel) const { return rel.empty() ? root_ : root_ / rel; }

    // Notes a directory whose entries changed, to be flushed when the phase ends.
    void changed(const path& rel_dir) { changed_.insert(generic_path_to_utf8(rel_dir)); }
    // Closes every directory, so that the next phase opens (and checks) them again.
    void forget() {
        open_.clear();
        missing_.clear();
    }
    std::size_t changed_count() const { return changed_.size(); }
    // Forgets the changed directories once something else made them durable.
    void mark_synced() { changed_.clear(); }
    // Flushes every directory changed so far.
    Status sync_changed() {
        for (const std::string& key : changed_) {
            KS_TRY_ASSIGN(const Directory* d, dir(path_from_utf8(key).make_preferred(), Create::No));
            if (d != nullptr) KS_TRY(ops_.sync(*d));
        }
        changed_.clear();
        return {};
    }

private:
    // Enough for the directories an install works in at once; beyond it they are opened again.
    static constexpr std::size_t kKeptOpen = 64;

    // A link on the way is named where it is; other errors say which directory they concern.
    Error at(Error error, const path& rel) const {
        if (error.kind() == ErrorKind::Link) {
            if (!rel.empty()) {
                if (auto st = config::refuse_links_along(root_, rel); !st) return std::move(st).error();
            }
            return config::link_refused(full(rel));
        }
        return error;
    }

    FileOps& ops_;
    const path root_;
    Directory root_dir_;
    std::unordered_map<std::string, Directory> open_;
    // Directories found missing since the last creation: a fresh install asks about each many times.
    std::unordered_set<std::string> missing_;
    std::set<std::string> changed_;
};

// Moves an installed file back to staging, where the next session finds it downloaded; false when
// it cannot go there.
bool keep_download(FileOps& ops, Tree& staging, const Directory& from, const RelPath& rel) {
    auto to = staging.parent_of(rel, Create::Yes);
    return to && *to != nullptr && ops.rename(from, Tree::name_of(rel), **to, Tree::name_of(rel)).has_value();
}

// Plans and undo records hold the relative path only: a full path object per file costs about
// three hundred bytes, which for half a million files is more than the rest of the session.
struct PlannedUpdate {
    const RelPath* rel;
    bool had_original = false;
    std::uint32_t new_dir = kNoNewDir;  // the directory new to the client that holds it, if any
    static constexpr std::uint32_t kNoNewDir = ~std::uint32_t{0};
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

const path kReplaced = "replaced";
const path kDeleted = "deleted";

class Install {
public:
    Install(const InstallDirs& dirs, FileOps& ops)
        : dirs_(dirs), ops_(ops), journal_(dirs.internal / kJournalName), client_(ops, dirs.client),
          staging_(ops, dirs.staging), backup_(ops, dirs.backup) {}

    Status run(const std::vector<FileCheck>& checks, const std::vector<RelPath>& deletes);

private:
    Status plan(const std::vector<FileCheck>& checks, const std::vector<RelPath>& deletes);
    std::string journal_json() const;
    Result<std::uint32_t> new_dir_of(const RelPath& rel);
    bool move_new_dir(const path& rel_dir);
    Status apply_update(const PlannedUpdate& u);
    Status apply_delete(const RelPath& rel);
    // Reverses the applied steps; reports whether every step worked and is on disk.
    bool undo_applied();
    // Every rename so far on disk. A few directories are flushed one by one; beyond that one flush
    // of the file system is cheaper (each directory flush is a cache flush of the whole disk), and
    // it covers every tree, which renames keep on one file system.
    Status sync_changed() {
        if (client_.changed_count() + backup_.changed_count() > kDirectoryFlushes) {
            auto st = ops_.sync_file_system(dirs_.client);
            if (st) {
                client_.mark_synced();
                backup_.mark_synced();
                return {};
            }
            if (st.error().kind() != ErrorKind::Unsupported) return st;
        }
        KS_TRY(client_.sync_changed());
        return backup_.sync_changed();
    }
    // The staged files' content and names on disk: one flush of the file system, or where the
    // system refuses that, each file and each staging directory.
    Status sync_staged() {
        auto st = ops_.sync_file_system(dirs_.staging);
        if (st || st.error().kind() != ErrorKind::Unsupported) return st;
        for (const auto& u : updates_) {
            KS_TRY_ASSIGN(const Directory* dir, staging_.parent_of(*u.rel, Create::No));
            if (dir == nullptr) return fail(platform::vanished_error(staging_.full(*u.rel)));
            KS_TRY(ops_.sync_file(*dir, Tree::name_of(*u.rel)));
            staging_.changed(u.rel->native().parent_path());
        }
        return staging_.sync_changed();
    }
    static constexpr std::size_t kDirectoryFlushes = 16;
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
    Tree client_, staging_, backup_;
    std::vector<PlannedUpdate> updates_;
    std::vector<const RelPath*> deletes_;
    std::vector<UndoRecord> undo_;
    // The topmost directories that the client lacks and the update brings (relative paths), and
    // for each parent directory seen missing, the one of them that holds it.
    std::vector<path> new_dirs_;
    std::unordered_map<std::string, std::uint32_t> new_dir_index_, new_dir_by_parent_;
};

Status Install::plan(const std::vector<FileCheck>& checks, const std::vector<RelPath>& deletes) {
    for (const auto& c : checks) {
        if (c.outcome != CheckOutcome::NeedsDownload) continue;
        const RelPath& rel = c.entry.path;
        KS_TRY_ASSIGN(const Directory* staged_dir, staging_.parent_of(rel, Create::No));
        const auto staged = staged_dir ? ops_.info(*staged_dir, Tree::name_of(rel)) : Result<platform::FileInfo>();
        if (!staged || !staged->is_regular()) return fail(platform::vanished_error(staging_.full(rel)));
        KS_TRY_ASSIGN(const Directory* dir, client_.parent_of(rel, Create::No));
        platform::FileInfo target;
        if (dir != nullptr) {
            KS_TRY_ASSIGN(target, ops_.info(*dir, Tree::name_of(rel)));
        }
        if (target.exists && target.link) return fail(config::link_refused(client_.full(rel)));
        if (target.is_directory()) return fail(directory_in_the_way(client_.full(rel)));
        PlannedUpdate u{&rel, target.is_regular()};
        if (dir == nullptr) {
            KS_TRY_ASSIGN(u.new_dir, new_dir_of(rel));
        }
        updates_.push_back(u);
    }
    for (const auto& rel : deletes) {
        KS_TRY_ASSIGN(const Directory* dir, client_.parent_of(rel, Create::No));
        if (dir == nullptr) continue;
        KS_TRY_ASSIGN(const auto target, ops_.info(*dir, Tree::name_of(rel)));
        if (!target.exists) continue;
        if (target.link) return fail(config::link_refused(client_.full(rel)));
        if (target.is_directory()) return fail(deleting_a_directory(rel));
        if (target.is_regular()) deletes_.push_back(&rel);
    }
    // What was checked is opened again for the work: a directory swapped for a link since then
    // is refused there.
    client_.forget();
    return {};
}

Status Install::run(const std::vector<FileCheck>& checks, const std::vector<RelPath>& deletes) {
    KS_TRY(plan(checks, deletes));
    if (updates_.empty() && deletes_.empty()) return {};  // nothing to rename, nothing to journal

    // The staged files' content is on disk before the journal names them: one flush for all of
    // them rather than one per downloaded file.
    if (!updates_.empty()) {
        if (auto st = sync_staged(); !st) {
            return fail("cannot flush the downloaded files to disk", std::move(st).error());
        }
    }
    KS_TRY(ops_.write_json(journal_, journal_json()));
    undo_.reserve(updates_.size() + deletes_.size());

    // A directory the client lacks comes over from staging whole: one rename for all its files
    // instead of one each, which for a fresh install is the whole tree in a few. Staging holds
    // only this install's files, so nothing else comes with them; the journal still names each
    // file, and recovery and undo take them out one by one. Windows refuses to move a directory
    // while something below it is open, so staging's own handles are closed first, and a
    // directory that still cannot move has its files renamed one by one.
    std::vector<bool> moved(new_dirs_.size(), false);
    if (!new_dirs_.empty()) {
        staging_.forget();
        for (std::size_t i = 0; i < new_dirs_.size(); ++i) moved[i] = move_new_dir(new_dirs_[i]);
        for (const auto& u : updates_) {
            if (u.new_dir != PlannedUpdate::kNoNewDir && moved[u.new_dir]) undo_.push_back({u.rel, UndoRecord::Kind::Installed});
        }
    }
    for (const auto& u : updates_) {
        if (u.new_dir == PlannedUpdate::kNoNewDir || !moved[u.new_dir]) KS_TRY(apply_update(u));
    }
    for (const RelPath* d : deletes_) KS_TRY(apply_delete(*d));

    // The journal may only go once every rename it covers is on disk.
    if (auto st = sync_changed(); !st) return abort(Error("cannot flush the installed files to disk", std::move(st).error()));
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

// The topmost missing directory above a file whose directory the client lacks. A file directly in
// the client directory has none: it moves on its own.
Result<std::uint32_t> Install::new_dir_of(const RelPath& rel) {
    const path parent = rel.native().parent_path();
    if (parent.empty()) return PlannedUpdate::kNoNewDir;
    const std::string key = generic_path_to_utf8(parent);
    if (auto it = new_dir_by_parent_.find(key); it != new_dir_by_parent_.end()) return it->second;
    path top = parent;
    for (path up = top.parent_path(); !up.empty(); up = up.parent_path()) {
        KS_TRY_ASSIGN(const Directory* d, client_.dir(up, Create::No));
        if (d != nullptr) break;
        top = up;
    }
    const auto [it, added] =
        new_dir_index_.emplace(generic_path_to_utf8(top), static_cast<std::uint32_t>(new_dirs_.size()));
    if (added) new_dirs_.push_back(top);
    new_dir_by_parent_.emplace(key, it->second);
    return it->second;
}

// Moves a directory new to the client over from staging; false when it stays where it is.
bool Install::move_new_dir(const path& rel_dir) {
    const path parent = rel_dir.parent_path();
    const path name = rel_dir.filename();
    auto to = client_.dir(parent, Create::Yes);
    if (!to || *to == nullptr) return false;
    auto from = staging_.dir(parent, Create::No);
    if (!from || *from == nullptr) return false;
    // Only into a name still free: renaming a directory may replace an empty one.
    auto target = ops_.info(**to, name);
    if (!target || target->exists) return false;
    if (!ops_.rename(**from, name, **to, name)) return false;
    client_.changed(parent);
    client_.changed(rel_dir);
    return true;
}

Status Install::apply_update(const PlannedUpdate& u) {
    const RelPath& rel = *u.rel;
    const path name = Tree::name_of(rel);
    const path target_path = client_.full(rel);
    const path parent = rel.native().parent_path();
    bool moved = false;
    const Directory* backup_dir = nullptr;

    auto existing = client_.parent_of(rel, Create::No);
    if (!existing) return abort(std::move(existing).error());
    const Directory* target_dir = *existing;
    if (target_dir != nullptr) {
        auto target = ops_.info(*target_dir, name);
        if (!target) return abort(std::move(target).error());
        if (target->exists && target->link) return abort(config::link_refused(target_path));
        if (target->is_directory()) return abort(directory_in_the_way(target_path));
        if (target->exists) {
            auto b = backup_.dir(kReplaced / parent, Create::Yes);
            if (!b) return abort(Error("cannot create replacement backup directory", std::move(b).error()));
            backup_dir = *b;
            if (auto st = ops_.rename(*target_dir, name, *backup_dir, name); !st) {
                return abort(Error("cannot stage existing file " + path_to_utf8(target_path), std::move(st).error()));
            }
            client_.changed(parent);
            backup_.changed(kReplaced / parent);
            moved = true;
        }
    }
    // On a failure below, the original goes back before the earlier steps are undone.
    auto put_back = [&] { return !moved || ops_.rename(*backup_dir, name, *target_dir, name).has_value(); };
    if (target_dir == nullptr) {
        auto created = client_.parent_of(rel, Create::Yes);
        if (!created) return abort(Error("cannot create client target directory", std::move(created).error()), put_back());
        target_dir = *created;
    }
    Status st = [&]() -> Status {
        KS_TRY_ASSIGN(const Directory* from, staging_.parent_of(rel, Create::No));
        if (from == nullptr) return fail(platform::vanished_error(staging_.full(rel)));
        auto renamed = ops_.rename(*from, name, *target_dir, name);
        if (!renamed && renamed.error().kind() == ErrorKind::NotFound) return fail(platform::vanished_error(staging_.full(rel)));
        return renamed;
    }();
    if (!st) {
        const bool ok = put_back();
        return abort(Error("cannot install " + path_to_utf8(target_path), std::move(st).error()), ok);
    }
    client_.changed(parent);
    undo_.push_back({u.rel, moved ? UndoRecord::Kind::Replaced : UndoRecord::Kind::Installed});
    return {};
}

Status Install::apply_delete(const RelPath& rel) {
    const path name = Tree::name_of(rel);
    const path target_path = client_.full(rel);
    const path parent = rel.native().parent_path();
    auto dir = client_.parent_of(rel, Create::No);
    if (!dir) return abort(std::move(dir).error());
    if (*dir == nullptr) return {};
    auto target = ops_.info(**dir, name);
    if (!target) return abort(std::move(target).error());
    if (!target->exists) return {};
    if (target->link) return abort(config::link_refused(target_path));
    if (target->is_directory()) return abort(deleting_a_directory(rel));
    const Directory* target_dir = *dir;
    auto backup_dir = backup_.dir(kDeleted / parent, Create::Yes);
    if (!backup_dir) return abort(Error("cannot create deletion backup directory", std::move(backup_dir).error()));
    if (auto st = ops_.rename(*target_dir, name, **backup_dir, name); !st) {
        return abort(Error("cannot retire " + path_to_utf8(target_path), std::move(st).error()));
    }
    client_.changed(parent);
    backup_.changed(kDeleted / parent);
    undo_.push_back({&rel, UndoRecord::Kind::Retired});
    return {};
}

bool Install::undo_applied() {
    bool ok = true;
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
        const RelPath& rel = *it->rel;
        const path name = Tree::name_of(rel);
        const path parent = rel.native().parent_path();
        const auto saved_in = [&](const path& kind) -> const Directory* {
            auto d = backup_.dir(kind / parent, Create::No);
            return d ? *d : nullptr;
        };
        auto client = client_.parent_of(rel, it->kind == UndoRecord::Kind::Retired ? Create::Yes : Create::No);
        if (!client || *client == nullptr) {
            ok = false;
            continue;
        }
        // An installed file goes back to staging, where the next session finds it downloaded.
        const auto keep = [&] { return keep_download(ops_, staging_, **client, rel); };
        switch (it->kind) {
            case UndoRecord::Kind::Retired:
            case UndoRecord::Kind::Replaced: {
                const Directory* saved = saved_in(it->kind == UndoRecord::Kind::Retired ? kDeleted : kReplaced);
                // Renaming the original back replaces the installed file, if it could not be kept.
                if (it->kind == UndoRecord::Kind::Replaced) (void)keep();
                ok &= saved != nullptr && ops_.rename(*saved, name, **client, name).has_value();
                break;
            }
            case UndoRecord::Kind::Installed:
                ok &= keep() || ops_.remove_file(**client, name).has_value();
                break;
        }
        client_.changed(parent);
    }
    undo_.clear();
    return sync_changed().has_value() && ok;
}

// A journal path: the path rules without decoding and the protected names.
Result<RelPath> journal_path(const std::string& text, const std::optional<std::string>& launcher_exe_name) {
    KS_TRY_ASSIGN(RelPath rel, core::validate_decoded_relative_path(text));
    KS_TRY(core::check_protected_path(rel, launcher_exe_name));
    return rel;
}

// Puts the old files back from the backup tree after an install that a crash interrupted.
// The files it installed go back to staging, so that the next session need not download them
// again.
class Recovery {
public:
    Recovery(const path& client_dir, const path& staging, const path& backup, FileOps& ops)
        : ops_(ops), client_(ops, client_dir), staging_(ops, staging), backup_(ops, backup) {}

    Status restore_update(const RelPath& rel, bool had_original) {
        const path name = Tree::name_of(rel);
        KS_TRY_ASSIGN(const Directory* dir, client_.parent_of(rel, Create::No));
        platform::FileInfo target;
        if (dir != nullptr) {
            KS_TRY_ASSIGN(target, ops_.info(*dir, name));
        }
        if (target.exists && target.link) return fail(config::link_refused(client_.full(rel)));
        if (had_original) {
            KS_TRY_ASSIGN(const Directory* saved, saved_dir(kReplaced, rel));
            if (saved == nullptr) return {};
            KS_TRY_ASSIGN(const auto saved_info, ops_.info(*saved, name));
            if (!saved_info.is_regular()) return {};  // the original was never moved
            if (target.exists && !target.is_regular()) {
                return fail("cannot recover over a directory: " + path_to_utf8(client_.full(rel)));
            }
            // Renaming the original back replaces the installed file, if it could not be kept.
            if (target.exists) (void)keep_download(ops_, staging_, *dir, rel);
            return put_back(*saved, rel);
        }
        if (target.is_regular()) {
            if (!keep_download(ops_, staging_, *dir, rel)) KS_TRY(ops_.remove_file(*dir, name));
            client_.changed(rel.native().parent_path());
        } else if (target.exists) {
            return fail("cannot remove unexpected directory during recovery: " + path_to_utf8(client_.full(rel)));
        }
        return {};
    }

    Status restore_delete(const RelPath& rel) {
        KS_TRY_ASSIGN(const Directory* saved, saved_dir(kDeleted, rel));
        if (saved == nullptr) return {};
        KS_TRY_ASSIGN(const auto saved_info, ops_.info(*saved, Tree::name_of(rel)));
        if (!saved_info.is_regular()) return {};
        KS_TRY_ASSIGN(const Directory* dir, client_.parent_of(rel, Create::No));
        if (dir != nullptr) {
            KS_TRY_ASSIGN(const auto target, ops_.info(*dir, Tree::name_of(rel)));
            if (target.exists) {
                return fail("cannot recover deleted file because its target already exists: " +
                            path_to_utf8(client_.full(rel)));
            }
        }
        return put_back(*saved, rel);
    }

    Status sync_changed() { return client_.sync_changed(); }

private:
    Result<const Directory*> saved_dir(const path& kind, const RelPath& rel) {
        return backup_.dir(kind / rel.native().parent_path(), Create::No);
    }
    Status put_back(const Directory& saved, const RelPath& rel) {
        KS_TRY_ASSIGN(const Directory* dir, client_.parent_of(rel, Create::Yes));
        KS_TRY(ops_.rename(saved, Tree::name_of(rel), *dir, Tree::name_of(rel)));
        client_.changed(rel.native().parent_path());
        return {};
    }

    FileOps& ops_;
    Tree client_, staging_, backup_;
};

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

    // The journal is kept and nothing moves: the backup may hold the player's files. What happened,
    // and what to keep, is said in words a player can act on.
    const auto damaged = [&](Error cause) {
        return Error("an earlier update was interrupted, and its record (" + path_to_utf8(journal_path_) +
                         ") cannot be read, so the files it set aside cannot be put back safely. Do not delete the "
                         "folder " + path_to_utf8(internal_dir) + ": contact support and keep it for them",
                     std::move(cause));
    };
    auto text = ops.read_file(journal_path_);
    if (!text) {
        return std::unexpected(damaged(Error("cannot read interrupted transaction journal", std::move(text).error())));
    }
    auto journal = json::from_json<PersistentTransaction>(*text, "journal");
    if (!journal) {
        return std::unexpected(damaged(Error("interrupted transaction journal is invalid", std::move(journal).error())));
    }
    if (journal->schema != 1) return std::unexpected(damaged(Error("unsupported interrupted transaction journal schema")));

    // Every path is checked before anything moves.
    std::vector<RelPath> updates, deletes;
    for (const auto& u : journal->updates) {
        KS_TRY_ASSIGN(updates.emplace_back(), journal_path(u.path, launcher_exe_name));
    }
    for (const auto& d : journal->deletes) {
        KS_TRY_ASSIGN(deletes.emplace_back(), journal_path(d, launcher_exe_name));
    }

    {
        // Its directories stay open while it works; they are closed before the trees below go,
        // which Windows refuses to remove while a handle to them is open.
        Recovery recovery(client_dir, staging, backup, ops);
        for (std::size_t i = updates.size(); i-- > 0;) {
            KS_TRY(recovery.restore_update(updates[i], journal->updates[i].had_original));
        }
        for (std::size_t i = deletes.size(); i-- > 0;) KS_TRY(recovery.restore_delete(deletes[i]));
        KS_TRY(recovery.sync_changed());
    }

    // The client directory is whole again. The journal goes last, so that a clean-up cut short is
    // finished by the next recovery. Staging stays: it holds the downloads, for the next session.
    KS_TRY_ASSIGN(const auto backup_info, ops.info(backup, Follow::No));
    if (backup_info.exists) KS_TRY(ops.remove_tree(backup));
    return ops.remove_file(journal_path_);
}

}  // namespace kestrum::patcher
