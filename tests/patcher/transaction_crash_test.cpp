// Cuts the install, and then the recovery, after every single file operation, in a child process
// that ends itself on the spot, and checks that recovery always leaves exactly the old files (or
// exactly the new ones once the install had committed), with nothing lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "patcher/transaction_support.hpp"
#include "support/fault_ops.hpp"

namespace kestrum::patcher {
namespace {

using test::FaultyFileOps;
using test::InstallScenario;
using test::snapshot;

// Child exit codes.
constexpr int kCut = 0;        // ended by the cut, as a crash would
constexpr int kFinished = 3;   // the operation completed before reaching the cut
constexpr int kFailed = 4;     // the operation failed on its own

// Runs `work` in a child that ends right after `cut` changing operations.
template <class F>
int run_cut(int cut, F&& work) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        FaultyFileOps ops;
        ops.exit_after = cut;
        ::_exit(work(ops) ? kFinished : kFailed);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Fast, crash-safe scratch space: fsync costs nothing on tmpfs.
std::filesystem::path scratch_root() {
    if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

class CrashConsistency : public ::testing::Test {
protected:
    std::filesystem::path base = [] {
        std::string tmpl = (scratch_root() / "kestrum-crash-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return std::filesystem::path(tmpl);
    }();
    ~CrashConsistency() override { std::filesystem::remove_all(base); }

    // A fresh scenario in its own directory.
    std::unique_ptr<InstallScenario> fresh(int id) {
        const auto dir = base / std::to_string(id);
        std::filesystem::remove_all(dir);
        auto s = std::make_unique<InstallScenario>(dir);
        test::build_standard_install(*s);
        return s;
    }

    // Counts the changing operations of an uninterrupted install.
    int install_operations() {
        auto s = fresh(0);
        FaultyFileOps ops;
        EXPECT_TRUE(s->install(ops));
        return ops.changes;
    }

    void expect_clean(const InstallScenario& s, const test::Snapshot& want, const std::string& where) {
        EXPECT_EQ(snapshot(s.dirs.client), want) << where;
        EXPECT_FALSE(std::filesystem::exists(s.journal())) << where;
        EXPECT_FALSE(std::filesystem::exists(s.dirs.backup)) << where;
        // Recovery removes staging when it rolls back; after a commit the install has emptied it.
        EXPECT_TRUE(snapshot(s.dirs.staging).empty()) << where;
    }
};

TEST_F(CrashConsistency, InstallCutAfterEveryOperationIsRecovered) {
    const int total = install_operations();
    ASSERT_GE(total, 20);
    int checked = 0;
    for (int cut = 1; cut <= total; ++cut) {
        auto s = fresh(cut);
        const auto old_files = snapshot(s->dirs.client);
        ASSERT_EQ(run_cut(cut, [&](FileOps& ops) { return s->install(ops).has_value(); }), kCut) << cut;
        ASSERT_TRUE(s->recover()) << "cut " << cut << ": " << s->recover().error().chain();
        // The last operation is the commit: from then on the new files are the client.
        expect_clean(*s, cut == total ? s->expected_new : old_files, "install cut after operation " + std::to_string(cut));
        ++checked;
    }
    std::printf("install cut points checked: %d\n", checked);
}

TEST_F(CrashConsistency, RecoveryCutAfterEveryOperationCanBeRunAgain) {
    const int total = install_operations();
    int checked = 0;
    for (int install_cut = 1; install_cut < total; ++install_cut) {
        for (int recovery_cut = 1;; ++recovery_cut) {
            auto s = fresh(install_cut * 1000 + recovery_cut);
            const auto old_files = snapshot(s->dirs.client);
            ASSERT_EQ(run_cut(install_cut, [&](FileOps& ops) { return s->install(ops).has_value(); }), kCut);
            const int outcome = run_cut(recovery_cut, [&](FileOps& ops) { return s->recover(ops).has_value(); });
            ASSERT_TRUE(outcome == kCut || outcome == kFinished) << install_cut << "/" << recovery_cut;
            ASSERT_TRUE(s->recover()) << install_cut << "/" << recovery_cut << ": " << s->recover().error().chain();
            expect_clean(*s, old_files,
                         "install cut " + std::to_string(install_cut) + ", recovery cut " + std::to_string(recovery_cut));
            ++checked;
            if (outcome == kFinished) break;  // the recovery had fewer operations than the cut
            std::filesystem::remove_all(base / std::to_string(install_cut * 1000 + recovery_cut));
        }
    }
    std::printf("install and recovery cut points checked: %d\n", checked);
}

}  // namespace
}  // namespace kestrum::patcher
