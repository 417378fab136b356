/*
 * Runs the install transaction and its recovery against small client directories and compares the
 * files on disk, the journal and the error texts with what should remain. A scenario first lists
 * old files, staged updates and deletes, then installs through file operations that can be told to
 * fail, count or interfere at a chosen step. Failures during the work are expected to be undone at
 * once, with the journal removed. Where the undo or the commit itself fails, the journal stays and
 * a later recovery has to finish the rollback. Other cases write journals and backups by hand to
 * drive recovery alone.
 */
#include "patcher/transaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/path_text.hpp"
#include "patcher/transaction_support.hpp"
#include "platform/fs.hpp"
#include "support/fault_ops.hpp"
#include "support/os.hpp"

namespace kestrum::patcher {
namespace {

using test::FaultyFileOps;
using test::InstallScenario;
using test::snapshot;
using Op = FaultyFileOps::Op;

class Transaction : public ::testing::Test {
protected:
    test::TempDir root;
    // Must stay declared after `root`: members are built in declaration order, and the scenario
    // creates its directories below the path of `root`.
    InstallScenario s{root.path()};

    // Three replaced files, the shape of the classic failure cases.
    void three_files(bool first_is_new = false) {
        // Without an old file, "one.bin" is an addition rather than a replacement. Undoing it then
        // means taking it out of the client, with nothing to put back from the backup.
        if (!first_is_new) s.old_file("one.bin", "old 1");
        s.old_file("two.bin", "old 2");
        s.old_file("three.bin", "old 3");
        s.update("one.bin", "new 1");
        s.update("two.bin", "new 2");
        s.update("three.bin", "new 3");
    }
};

TEST_F(Transaction, InstallsUpdatesAndDeletesThroughTheBackupTree) {
    test::build_standard_install(s);
    FaultyFileOps ops;
    const auto installed = s.install(ops);
    ASSERT_TRUE(installed) << installed.error().chain();
    // `expected_new` also holds the old files that the install does not touch, such as
    // "Kestrum.cfg", so this catches a lost bystander as well as a wrong update.
    EXPECT_EQ(snapshot(s.dirs.client), s.expected_new);
    EXPECT_FALSE(std::filesystem::exists(s.journal()));
    // A committed install leaves its backup tree behind. Replaced files are kept under "replaced"
    // and retired ones under "deleted", each at its relative path; the next recovery without a
    // journal clears the tree.
    EXPECT_EQ(test::read_file(s.dirs.backup / "replaced/data/a.pak"), "old a");
    EXPECT_EQ(test::read_file(s.dirs.backup / "deleted/retire/deep/two.bin"), "retire two");
    // Directories are created, never removed, in the client directory.
    EXPECT_TRUE(std::filesystem::is_directory(s.dirs.client / "retire/deep"));

    // The journal lists only what existed, in order, with decoded display paths.
    EXPECT_EQ(ops.last_json,
              R"({"schema":1,"updates":[{"path":"data/a.pak","had_original":true},)"
              R"({"path":"data/sub/b.pak","had_original":true},{"path":"new/deeper/path/x.bin","had_original":false},)"
              R"({"path":"c.bin","had_original":true},{"path":"name%41.bin","had_original":false},)"
              R"({"path":"new/y.bin","had_original":false}],)"
              R"("deletes":["retire/one.bin","retire/deep/two.bin","three.bin"]})");
}

TEST_F(Transaction, FailureToInstallTheSecondFileUndoesTheFirst) {
    for (bool first_is_new : {false, true}) {
        test::TempDir fresh;
        InstallScenario t(fresh.path());
        // Assigning a whole new scenario drops the checks and expectations of the previous round,
        // which would otherwise add up, and points `three_files` at this round's directory.
        // `fresh` must outlive the uses of `s` in the round.
        s = t;
        three_files(first_is_new);
        const auto before = snapshot(s.dirs.client);
        FaultyFileOps ops;
        const auto two = s.dirs.client / "two.bin";
        ops.fail_if = [&](Op op, const auto& from, const auto& to) {
            // Both ends are compared because the undo also renames something to "two.bin": its
            // original, coming from the backup. Matching the target alone would make that rename
            // fail too, and the test would see a broken undo instead of a clean rollback.
            return op == Op::Rename && to == two && from == s.dirs.staging / "two.bin";
        };
        auto r = s.install(ops);
        ASSERT_FALSE(r);
        // The outer error names the step and the client file; the reason the operation gave is
        // kept one level down as its cause.
        EXPECT_EQ(r.error().message(), "cannot install " + path_to_utf8(two));
        EXPECT_EQ(r.error().cause()->message(), "injected failure");
        EXPECT_EQ(snapshot(s.dirs.client), before) << "first_is_new=" << first_is_new;
        EXPECT_FALSE(std::filesystem::exists(s.journal()));
    }
}

TEST_F(Transaction, FailureToMoveAnOriginalAwayUndoesTheEarlierSteps) {
    three_files();
    const auto before = snapshot(s.dirs.client);
    FaultyFileOps ops;
    const auto two = s.dirs.client / "two.bin";
    // Only the move of "two.bin" out of the client starts at this path. When it fails, that
    // original has never left its place, so the undo has just "one.bin" to reverse.
    ops.fail_if = [&](Op op, const auto& from, const auto&) { return op == Op::Rename && from == two; };
    auto r = s.install(ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot stage existing file " + path_to_utf8(two));
    EXPECT_EQ(snapshot(s.dirs.client), before);
    EXPECT_FALSE(std::filesystem::exists(s.journal()));
}

TEST_F(Transaction, ApplyFailuresOfEveryKindLeaveTheOldFiles) {
    struct Case {
        Op op;
        std::string path_part;  // the failing operation's first path ends with this
        std::string message;
        bool whole_move_refused = false;  // the new directory cannot move whole either
    };
    // The cases cover the different kinds of work: backing up a replaced file, making a client
    // directory, preparing the backup of a retired file, and retiring one. "three.bin" is the last
    // entry in the delete list.
    const Case cases[] = {
        {Op::CreateDirs, "backup/replaced/data/sub", "cannot create replacement backup directory"},
        {Op::CreateDirs, "game/new/deeper/path", "cannot create client target directory", true},
        {Op::CreateDirs, "backup/deleted/retire/deep", "cannot create deletion backup directory"},
        {Op::Rename, "game/three.bin", "cannot retire "},
    };
    for (const auto& c : cases) {
        test::TempDir fresh;
        InstallScenario t(fresh.path());
        test::build_standard_install(t);
        const auto before = snapshot(t.dirs.client);
        FaultyFileOps ops;
        ops.fail_if = [&](Op op, const std::filesystem::path& from, const auto&) {
            // "new" does not exist in the client, so one rename would bring it in and
            // "game/new/deeper/path" would never be created. Refusing that rename forces the file
            // by file route, where the directory creation this case wants to fail takes place.
            if (c.whole_move_refused && op == Op::Rename && from == t.dirs.staging / "new") return true;
            // The generic form uses forward slashes on every platform, so the same endings match
            // on Windows too.
            return op == c.op && from.generic_string().ends_with(c.path_part);
        };
        auto r = t.install(ops);
        ASSERT_FALSE(r) << c.message;
        EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().chain();
        // Snapshots hold regular files only. An empty directory left in the client by the undone
        // install does not count as a difference.
        EXPECT_EQ(snapshot(t.dirs.client), before) << c.message;
        EXPECT_FALSE(std::filesystem::exists(t.journal())) << c.message;
        // Undoing has to move the installed downloads back to staging, not delete them, so that
        // they need not be fetched again.
        EXPECT_EQ(snapshot(t.dirs.staging), t.staged) << c.message;
    }
}

// The standard install brings "new/" (two files, one three directories down): one rename moves it,
// and where that rename is refused (a file open in it, on Windows) its files move one by one.
TEST_F(Transaction, ADirectoryNewToTheClientMovesInWhole) {
    for (bool refused : {false, true}) {
        test::TempDir fresh;
        InstallScenario t(fresh.path());
        test::build_standard_install(t);
        FaultyFileOps ops;
        std::vector<std::string> renamed;
        ops.fail_if = [&](Op op, const std::filesystem::path& from, const std::filesystem::path& to) {
            if (op != Op::Rename) return false;
            const bool whole = from == t.dirs.staging / "new";
            // Only renames that are let through are recorded. A refused attempt on "new" would
            // otherwise look like a completed move in the checks below.
            if (!(whole && refused)) {
                renamed.push_back(std::filesystem::relative(from, fresh.path()).generic_string() + " -> " +
                                  std::filesystem::relative(to, fresh.path()).generic_string());
            }
            return whole && refused;
        };
        const auto installed = t.install(ops);
        ASSERT_TRUE(installed) << installed.error().chain();
        EXPECT_EQ(snapshot(t.dirs.client), t.expected_new) << "refused=" << refused;
        EXPECT_TRUE(snapshot(t.dirs.staging).empty()) << "refused=" << refused;
        const auto has = [&](const std::string& r) { return std::ranges::find(renamed, r) != renamed.end(); };
        // The two routes exclude each other. If the directory moves whole, its files get no
        // renames of their own; if it is refused, "y.bin" and "x.bin" each appear with their full
        // relative paths.
        EXPECT_EQ(has(".patcher/staging/new -> game/new"), !refused);
        EXPECT_EQ(has(".patcher/staging/new/y.bin -> game/new/y.bin"), refused);
        EXPECT_EQ(has(".patcher/staging/new/deeper/path/x.bin -> game/new/deeper/path/x.bin"), refused);
        // A file new at the top of the client has no directory to come with.
        EXPECT_TRUE(has(".patcher/staging/name%41.bin -> game/name%41.bin"));
    }
}

TEST_F(Transaction, PlanningFailuresChangeNothing) {
    s.old_file("a.bin", "old");
    s.update("a.bin", "new");
    // A directory occupies the place where an update wants to put a file. "a.bin" comes earlier in
    // the list and is a valid replacement, so its content below would show an install that had
    // started and kept part of its work.
    std::filesystem::create_directories(s.dirs.client / "dir.bin");
    s.update("dir.bin", "x");
    auto r = s.install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot replace directory with file: " + path_to_utf8(s.dirs.client / "dir.bin"));
    EXPECT_EQ(test::read_file(s.dirs.client / "a.bin"), "old");
    EXPECT_FALSE(std::filesystem::exists(s.journal()));

    // A staged file that a security program took away, before the install or between its check
    // and its move into the client: said as such, naming it, and the old file stays.
    const std::string vanished = " disappeared right after it was written, likely removed or quarantined by a security "
                                 "program: restore it from that program's quarantine, or exclude the game's folder "
                                 "from its scans";
    for (const bool at_the_move : {false, true}) {
        test::TempDir other;
        InstallScenario t(other.path());
        t.old_file("a.bin", "old");
        t.update("a.bin", "new");
        FaultyFileOps ops;
        const auto staged = t.dirs.staging / "a.bin";
        if (at_the_move) {
            ops.fail_if = [&](Op op, const auto& from, const auto&) {
                // The file is removed just as its move is requested, and the hook then returns
                // false, so no failure is injected. The rename goes ahead and fails by itself
                // because its source is gone, which is the path that must produce the explanation.
                if (op == Op::Rename && from == staged) std::filesystem::remove(staged);
                return false;
            };
        } else {
            std::filesystem::remove(staged);
        }
        const auto r = t.install(ops);
        ASSERT_FALSE(r) << at_the_move;
        // A file missing before the install is reported directly. One that disappears at the move
        // is reported through the failed install step, so the same explanation sits one level
        // deeper.
        const Error& cause = at_the_move ? *r.error().cause() : r.error();
        if (at_the_move) {
            EXPECT_EQ(r.error().message(), "cannot install " + path_to_utf8(t.dirs.client / "a.bin"));
        }
        EXPECT_EQ(cause.message(), "the downloaded file " + path_to_utf8(staged) + vanished) << at_the_move;
        EXPECT_EQ(test::read_file(t.dirs.client / "a.bin"), "old") << at_the_move;
        EXPECT_FALSE(std::filesystem::exists(t.journal())) << at_the_move;
    }

    test::TempDir third;
    InstallScenario u(third.path());
    std::filesystem::create_directories(u.dirs.client / "Folder");
    // Deletes are meant for files only. A directory under a listed name stops the install, and the
    // message gives the relative name from the list rather than a full path.
    u.remove("Folder");
    EXPECT_EQ(u.install().error().message(), "delete manifest targets a directory: Folder");
    EXPECT_FALSE(std::filesystem::exists(u.journal()));
}

TEST_F(Transaction, LinksAlongAnyPathAreRefusedBeforeAnythingIsWritten) {
    test::TempDir outside;
    test::write_file(outside / "victim.bin", "keep me");
    // "data" in the client now leads outside it. The outside directory holds a file with the same
    // name as the update, so following the link would overwrite "keep me".
    KS_LINK_OR_SKIP(outside.path(), s.dirs.client / "data");
    s.update("data/victim.bin", "overwritten?");
    auto r = s.install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "refusing to follow a symbolic link or junction: " + path_to_utf8(s.dirs.client / "data"));
    EXPECT_EQ(test::read_file(outside / "victim.bin"), "keep me");
    EXPECT_FALSE(std::filesystem::exists(s.journal()));
}

TEST_F(Transaction, CommitFailureKeepsTheJournalAndRecoveryRollsBack) {
    test::build_standard_install(s);
    const auto before = snapshot(s.dirs.client);
    FaultyFileOps ops;
    // Removing the journal is the commit, and it comes after every file is in place. Failing just
    // this removal gives a client that is fully updated but still counts as interrupted.
    ops.fail_if = [&](Op op, const auto& p, const auto&) { return op == Op::Remove && p == s.journal(); };
    auto r = s.install(ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "cannot finalize patch transaction: injected failure");
    EXPECT_EQ(snapshot(s.dirs.client), s.expected_new);  // no undo: everything is in place
    ASSERT_TRUE(std::filesystem::exists(s.journal()));

    const auto recovered = s.recover();
    ASSERT_TRUE(recovered) << recovered.error().chain();
    // The presence of the journal alone decides the direction: recovery goes back to the old files
    // even though all the new ones had arrived.
    EXPECT_EQ(snapshot(s.dirs.client), before);
    EXPECT_FALSE(std::filesystem::exists(s.journal()));
    EXPECT_FALSE(std::filesystem::exists(s.dirs.backup));
    // The downloads wait in staging for the next session.
    EXPECT_EQ(snapshot(s.dirs.staging), s.staged);
}

TEST_F(Transaction, FailedUndoKeepsTheJournalSoRecoveryFinishesTheReversal) {
    test::build_standard_install(s);
    const auto before = snapshot(s.dirs.client);
    FaultyFileOps ops;
    // The fourth update cannot be installed, and putting the first original back fails too.
    ops.fail_if = [&](Op op, const std::filesystem::path& from, const std::filesystem::path&) {
        if (op != Op::Rename) return false;
        // "c.bin" follows "data/a.pak", "data/sub/b.pak" and "new/deeper/path/x.bin" in the update
        // list, so there is earlier work to reverse when its move fails.
        const bool install_c = from == s.dirs.staging / "c.bin";
        const bool restore_a = from == s.dirs.backup / "replaced/data/a.pak";
        return install_c || restore_a;
    };
    auto r = s.install(ops);
    ASSERT_FALSE(r);
    // The caller sees the failure that stopped the install, not the later one in the undo. The
    // surviving journal is the sign that the reversal is incomplete.
    EXPECT_EQ(r.error().message(), "cannot install " + path_to_utf8(s.dirs.client / "c.bin"));
    ASSERT_TRUE(std::filesystem::exists(s.journal()));
    ASSERT_TRUE(std::filesystem::exists(s.dirs.backup / "replaced/data/a.pak"));

    // This call uses the real file operations, so the restore that was refused before can now
    // succeed. Recovery must also cope with the steps that the first undo had already reversed.
    const auto recovered = s.recover();
    ASSERT_TRUE(recovered) << recovered.error().chain();
    EXPECT_EQ(snapshot(s.dirs.client), before);
    EXPECT_FALSE(std::filesystem::exists(s.journal()));
}

TEST_F(Transaction, RecoveryWithoutJournalRemovesAnOrphanedBackup) {
    // A backup without a journal belongs to no open transaction. It is what a committed install
    // leaves, so recovery may delete it and must not put its files back.
    test::write_file(s.dirs.backup / "replaced/x.bin", "orphan");
    ASSERT_TRUE(s.recover());
    EXPECT_FALSE(std::filesystem::exists(s.dirs.backup));
    EXPECT_TRUE(s.recover());  // nothing left to do

    test::write_file(s.dirs.backup / "replaced/x.bin", "orphan");
    FaultyFileOps ops;
    ops.fail_if = [](Op op, const auto&, const auto&) { return op == Op::RemoveTree; };
    EXPECT_EQ(s.recover(ops).error().chain(), "cannot clean an orphaned patch backup: injected failure");
}

TEST_F(Transaction, RecoveryRefusesBadJournalsAndChangesNothing) {
    s.old_file("a.bin", "current");
    // Gives a wrongly accepted journal something to do. The first case, for example, would be a
    // valid record but for its schema number, and acting on it would replace "current" with
    // "saved".
    test::write_file(s.dirs.backup / "replaced/a.bin", "saved");
    const auto before = snapshot(root.path());
    const std::string unreadable = "an earlier update was interrupted, and its record (" + path_to_utf8(s.journal()) +
                                   ") cannot be read, so the files it set aside cannot be put back safely. Do not "
                                   "delete the folder " + path_to_utf8(s.dirs.internal) +
                                   ": contact support and keep it for them: ";
    struct Case {
        std::string journal, chain_start;
        bool unreadable = false;  // explained to the player, with the reader's message below
    };
    // The last three journals can be read but name paths that are refused, so their errors come
    // without the advice to the player. The entry written as an array is still read as a path and
    // a flag, since its error is about the path. "Kestrum.EXE" is caught although the protected
    // name is passed as "kestrum.exe": the comparison ignores case.
    const Case cases[] = {
        {R"({"schema":2,"updates":[{"path":"a.bin","had_original":true}],"deletes":[]})",
         "unsupported interrupted transaction journal schema", true},
        {R"({"schema":1,"updates":[]})", "interrupted transaction journal is invalid: missing field `deletes`", true},
        {"{", "interrupted transaction journal is invalid: ", true},
        {R"({"schema":1,"updates":[["../a.bin",true]],"deletes":[]})", "path contains an unsafe segment: ../a.bin"},
        {R"({"schema":1,"updates":[],"deletes":[".patcher/trust.json"]})",
         "manifest targets a protected patcher path: .patcher/trust.json"},
        {R"({"schema":1,"updates":[],"deletes":["Kestrum.EXE"]})", "manifest targets a protected patcher path: Kestrum.EXE"},
    };
    for (const auto& c : cases) {
        test::write_file(s.journal(), c.journal);
        auto r = s.recover();
        ASSERT_FALSE(r) << c.journal;
        const std::string chain = r.error().chain();
        if (c.unreadable) {
            EXPECT_TRUE(chain.starts_with(unreadable)) << chain;
            EXPECT_NE(chain.find(": " + c.chain_start), std::string::npos) << chain;
        } else {
            EXPECT_TRUE(chain.starts_with(c.chain_start)) << chain;
        }
        auto now = snapshot(root.path());
        // The journal was written after `before` was taken, so it is left out of the comparison.
        // Everything else below the root, including the backup, must be the same.
        now.erase(".patcher/transaction.json");
        auto expected = before;
        EXPECT_EQ(now, expected) << c.journal;
    }
    std::filesystem::remove(s.journal());
    // A directory in the journal's place exists but cannot be read as a file. It must not pass for
    // a missing journal, since recovery would then delete the backup as an orphan.
    std::filesystem::create_directory(s.journal());
    const std::string chain = s.recover().error().chain();
    EXPECT_TRUE(chain.starts_with(unreadable)) << chain;
    EXPECT_NE(chain.find(": cannot read interrupted transaction journal"), std::string::npos) << chain;
}

TEST_F(Transaction, RecoveryRestoresLiteralNamesAndStopsAtRecreatedDeletes) {
    // A crash after "name%41.bin" replaced its original: it comes back under exactly that name.
    s.old_file("name%41.bin", "new content");
    test::write_file(s.dirs.backup / "replaced/name%41.bin", "original");
    test::write_file(s.journal(), R"({"schema":1,"updates":[{"path":"name%41.bin","had_original":true}],"deletes":[]})");
    const auto recovered = s.recover();
    ASSERT_TRUE(recovered) << recovered.error().chain();
    EXPECT_EQ(test::read_file(s.dirs.client / "name%41.bin"), "original");
    // Decoding the name once more would turn "%41" into "A" and restore the file under this wrong
    // name.
    EXPECT_FALSE(std::filesystem::exists(s.dirs.client / "nameA.bin"));

    // A retired file whose path the user filled again: recovery stops and keeps the journal.
    test::write_file(s.dirs.backup / "deleted/old.bin", "retired");
    test::write_file(s.dirs.client / "old.bin", "the user's new file");
    test::write_file(s.journal(), R"({"schema":1,"updates":[],"deletes":["old.bin"]})");
    auto r = s.recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "cannot recover deleted file because its target already exists: " + path_to_utf8(s.dirs.client / "old.bin"));
    // Neither copy may be given up: the user's file stays in the client, the retired one stays in
    // the backup, and the journal keeps the link between them for another attempt.
    EXPECT_TRUE(std::filesystem::exists(s.journal()));
    EXPECT_EQ(test::read_file(s.dirs.client / "old.bin"), "the user's new file");
    EXPECT_EQ(test::read_file(s.dirs.backup / "deleted/old.bin"), "retired");

    // Directories where files must go back are not removed.
    test::write_file(s.journal(), R"({"schema":1,"updates":[{"path":"x.bin","had_original":false}],"deletes":[]})");
    // The journal says "x.bin" had no original, so rolling back means taking it out of the client.
    // A directory there cannot be the installed file, and recovery stops instead of removing it.
    std::filesystem::create_directories(s.dirs.client / "x.bin");
    EXPECT_EQ(s.recover().error().message(),
              "cannot remove unexpected directory during recovery: " + path_to_utf8(s.dirs.client / "x.bin"));
}

// A directory replaced by a link once the plan has checked it: the work opens it again and
// refuses, and nothing outside the client directory moves.
TEST_F(Transaction, DirectorySwappedForALinkAfterTheChecksIsRefused) {
    {
        test::TempDir probe;
        // Tries a link here, in the test body, where a skip can still end the test. The links of
        // the cases are made inside a callback, and leaving that would only return to the install.
        KS_LINK_OR_SKIP(probe.path(), probe / "link");
    }
    struct Case {
        std::string what;
        int swap_after;  // changing operations before the swap: 1 = the journal
        std::string swapped;
    };
    const Case cases[] = {{"between the checks and the first rename", 1, "b"},
                          {"after the first file was installed", 3, "b"},
                          {"with deletes only left", 5, "retire"}};
    for (const auto& c : cases) {
        test::TempDir fresh, outside;
        InstallScenario t(fresh.path());
        t.old_file("a/x.bin", "old x");
        t.old_file("b/y.bin", "old y");
        t.old_file("retire/z.bin", "old z");
        t.update("a/x.bin", "new x");
        t.update("b/y.bin", "new y");
        t.remove("retire/z.bin");
        const auto before = snapshot(t.dirs.client);
        // The outside files carry the names of the files in "b" and "retire", so an operation that
        // followed the link would find a real file to move or replace.
        test::write_file(outside / "y.bin", "outside y");
        test::write_file(outside / "z.bin", "outside z");
        const auto outside_before = snapshot(outside.path());

        FaultyFileOps ops;
        ops.after_change = [&](int n) {
            if (n != c.swap_after) return;
            // The real directory is set aside, not deleted, so that its files can be counted again
            // at the end.
            std::filesystem::rename(t.dirs.client / c.swapped, fresh / "moved");
            ASSERT_TRUE(test::make_link(outside.path(), t.dirs.client / c.swapped));
        };
        auto r = t.install(ops);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(),
                  "refusing to follow a symbolic link or junction: " + path_to_utf8(t.dirs.client / c.swapped))
            << c.what;
        EXPECT_EQ(snapshot(outside.path()), outside_before) << c.what;
        // Everything else is back as it was; the moved directory kept its files.
        auto now = snapshot(t.dirs.client);
        // Puts the files set aside back under their old names for the comparison: "y.bin" in
        // "moved" becomes "b/y.bin". The snapshot of the client does not list them, as the
        // directory iterator does not follow directory links by default.
        for (const auto& [name, content] : snapshot(fresh / "moved")) now[c.swapped + "/" + name] = content;
        EXPECT_EQ(now, before) << c.what;
        EXPECT_FALSE(std::filesystem::exists(t.journal())) << c.what;
    }
}

TEST_F(Transaction, RecoveryNeverFollowsALinkInTheClientDirectory) {
    test::TempDir outside;
    test::write_file(outside / "a.pak", "outside");
    KS_LINK_OR_SKIP(outside.path(), s.dirs.client / "data");
    test::write_file(s.dirs.backup / "replaced/data/a.pak", "saved");
    // Restoring this entry would mean writing through the link onto the outside "a.pak". Recovery
    // has to refuse and keep both the saved copy's record and the outside file as they are.
    test::write_file(s.journal(), R"({"schema":1,"updates":[{"path":"data/a.pak","had_original":true}],"deletes":[]})");
    auto r = s.recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "refusing to follow a symbolic link or junction: " + path_to_utf8(s.dirs.client / "data"));
    EXPECT_EQ(test::read_file(outside / "a.pak"), "outside");
    EXPECT_TRUE(std::filesystem::exists(s.journal()));
}

// The flushes that make an install durable are paid per directory, not per file; beyond a few
// directories one flush of the file system covers them all. A failed flush undoes the install.
TEST_F(Transaction, FlushesOncePerDirectoryAndAFailedFlushUndoes) {
    // Only the answer "unsupported" skips the test. Any other failure of this trial flush lets the
    // test go on.
    if (const auto synced = platform::sync_file_system(root.path());
        !synced && synced.error().kind() == ErrorKind::Unsupported) {
        GTEST_SKIP() << "this system flushes a whole file system for administrators only; the next test covers it";
    }
    struct Case {
        const char* what;
        std::function<std::string(int)> name;  // of the i-th of 40 files
        std::filesystem::path failing;          // relative to the client directory
        // An upper limit, not an exact count. Both limits are far below 40, so flushing once per
        // file would exceed them.
        int most_flushes;
    };
    const std::vector<Case> cases{
        // The staged data once, client/data, and backup/replaced/data with the directories above it.
        {"40 files in one directory", [](int i) { return "data/f" + std::to_string(i) + ".bin"; }, "data", 5},
        // The staged data once, then every directory at once.
        {"40 files in 40 directories", [](int i) { return "d" + std::to_string(i) + "/f.bin"; }, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto forty_files = [&](InstallScenario& t) {
            for (int i = 0; i < 40; ++i) {
                // Even numbers get an old file, which gives 20 replacements and 20 additions. With
                // a directory per file, "d0" already exists in the client while "d1" is new to it.
                if (i % 2 == 0) t.old_file(c.name(i), "old");
                t.update(c.name(i), "new " + std::to_string(i));
            }
        };
        test::TempDir failing_dir;
        InstallScenario f(failing_dir.path());
        forty_files(f);
        const auto before = snapshot(f.dirs.client);
        // An empty name stands for the client directory itself, the path on which the single flush
        // for many directories is requested.
        const auto failing = c.failing.empty() ? f.dirs.client : f.dirs.client / c.failing;
        FaultyFileOps ops;
        bool failed_once = false;
        ops.fail_if = [&](Op op, const std::filesystem::path& p, const auto&) {
            // Fails only the first flush of this path. A later one, should the undo flush the same
            // directory, goes through, so the rollback can complete and remove the journal.
            if (op != Op::Sync || p != failing || failed_once) return false;
            failed_once = true;
            return true;
        };
        auto r = f.install(ops);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), "cannot flush the installed files to disk: injected failure");
        EXPECT_EQ(snapshot(f.dirs.client), before);
        EXPECT_FALSE(std::filesystem::exists(f.journal()));

        test::TempDir other;
        InstallScenario t(other.path());
        forty_files(t);
        FaultyFileOps counted;
        const auto installed = t.install(counted);
        ASSERT_TRUE(installed) << installed.error().chain();
        EXPECT_EQ(snapshot(t.dirs.client), t.expected_new);
        EXPECT_LE(counted.syncs, c.most_flushes);
    }
}

// Windows lets only administrators flush a whole volume: then every staged file and every
// directory the install changed is flushed on its own, and a failed flush still undoes.
TEST_F(Transaction, WithoutAFileSystemFlushEachFileAndDirectoryIsFlushed) {
    const auto forty_files = [](InstallScenario& t) {
        // The remainder spreads 40 files over 20 directories, two in each: "f7.bin" and "f27.bin"
        // both go to "d7". File names stay unique, which the failing case below relies on.
        for (int i = 0; i < 40; ++i) t.update("d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin", "new");
    };
    test::TempDir dir;
    InstallScenario t(dir.path());
    forty_files(t);
    FaultyFileOps ops;
    // Simulates the refusal, so this route is tested on systems that do allow a flush of the whole
    // file system.
    ops.file_system_sync_unsupported = true;
    const auto installed = t.install(ops);
    ASSERT_TRUE(installed) << installed.error().chain();
    EXPECT_EQ(snapshot(t.dirs.client), t.expected_new);
    EXPECT_EQ(ops.file_syncs, 40);
    // Both file-system flushes were refused; then the 20 staging and the 20 client directories.
    EXPECT_GE(ops.syncs, 2 + 20 + 20);

    test::TempDir failing_dir;
    InstallScenario f(failing_dir.path());
    forty_files(f);
    FaultyFileOps failing;
    failing.file_system_sync_unsupported = true;
    failing.fail_if = [&](Op op, const std::filesystem::path& p, const auto&) {
        // Matches a single staged file by name. One failed flush among 40 has to be enough to stop
        // the install.
        return op == Op::Sync && p.filename() == "f7.bin";
    };
    auto r = f.install(failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "cannot flush the downloaded files to disk: injected failure");
    // This scenario has no old files, so a rolled-back client must contain no files at all.
    EXPECT_TRUE(snapshot(f.dirs.client).empty());
    EXPECT_FALSE(std::filesystem::exists(f.journal()));
}

}  // namespace
}  // namespace kestrum::patcher
