// Cuts the install, and then the recovery, after every single file operation, in a child process
// that ends itself on the spot, and checks that recovery always leaves exactly the old files (or
// exactly the new ones once the install had committed), with nothing lost: not even the downloads,
// which a rolled-back install leaves in staging.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "common/path_text.hpp"
#include "patcher/transaction_support.hpp"
#include "platform/system.hpp"
#include "support/fault_ops.hpp"
#include "support/os.hpp"

namespace kestrum::patcher {
namespace {

using test::FaultyFileOps;
using test::InstallScenario;
using test::snapshot;

// Child exit codes.
constexpr int kCut = 0;        // ended by the cut, as a crash would
constexpr int kFinished = 3;   // the operation completed before reaching the cut
constexpr int kFailed = 4;     // the operation failed on its own

// The child is this test program again, told its job through the environment: "install" or
// "recover", the cut, and the scenario's directory. It does the job once the program is set up
// (every static object of the code under test is ready) and before any test runs.
constexpr const char* kJobVariable = "KESTRUM_CRASH_CUT_JOB";

enum class Job { Install, Recover };

class CutChild final : public ::testing::Environment {
public:
    explicit CutChild(std::string job) : job_(std::move(job)) {}
    void SetUp() override {
        const std::size_t a = job_.find(' '), b = job_.find(' ', a + 1);
        InstallScenario s(path_from_utf8(job_.substr(b + 1)), false);
        test::build_standard_install(s);
        FaultyFileOps ops;
        ops.exit_after = std::atoi(job_.substr(a + 1, b - a - 1).c_str());
        const bool ok = job_.starts_with("install") ? s.install(ops).has_value() : s.recover(ops).has_value();
        std::fflush(nullptr);
        std::_Exit(ok ? kFinished : kFailed);
    }

private:
    std::string job_;
};

[[maybe_unused]] const bool child_registered = [] {
    const auto job = platform::get_env(kJobVariable);
    if (job) ::testing::AddGlobalTestEnvironment(new CutChild(*job));
    return job.has_value();
}();

// Runs one job of a scenario in a child that ends right after `cut` changing operations.
int run_cut(int cut, Job job, const std::filesystem::path& scenario) {
    const test::EnvGuard env(kJobVariable, std::string(job == Job::Install ? "install " : "recover ") +
                                               std::to_string(cut) + " " + path_to_utf8(scenario));
    return test::run_program(*platform::current_exe(), {}, scenario.parent_path()).status;
}

class CrashConsistency : public ::testing::Test {
protected:
    std::filesystem::path base = [] {
        auto dir = test::fast_scratch_root() / ("kestrum-crash-" + std::to_string(platform::current_pid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        return dir;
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

    void expect_clean(const InstallScenario& s, bool committed, const std::string& where) {
        EXPECT_EQ(snapshot(s.dirs.client), committed ? s.expected_new : old_files) << where;
        EXPECT_FALSE(std::filesystem::exists(s.journal())) << where;
        EXPECT_FALSE(std::filesystem::exists(s.dirs.backup)) << where;
        // Rolled back, every download is in staging again, for the next session; after a commit
        // the install has emptied it.
        EXPECT_EQ(snapshot(s.dirs.staging), committed ? test::Snapshot{} : s.staged) << where;
    }
    test::Snapshot old_files;
};

TEST_F(CrashConsistency, InstallCutAfterEveryOperationIsRecovered) {
    const int total = install_operations();
    ASSERT_GE(total, 20);
    int checked = 0;
    for (int cut = 1; cut <= total; ++cut) {
        auto s = fresh(cut);
        old_files = snapshot(s->dirs.client);
        ASSERT_EQ(run_cut(cut, Job::Install, base / std::to_string(cut)), kCut) << cut;
        ASSERT_TRUE(s->recover()) << "cut " << cut << ": " << s->recover().error().chain();
        // The last operation is the commit: from then on the new files are the client.
        expect_clean(*s, cut == total, "install cut after operation " + std::to_string(cut));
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
            old_files = snapshot(s->dirs.client);
            const auto dir = base / std::to_string(install_cut * 1000 + recovery_cut);
            ASSERT_EQ(run_cut(install_cut, Job::Install, dir), kCut);
            const int outcome = run_cut(recovery_cut, Job::Recover, dir);
            ASSERT_TRUE(outcome == kCut || outcome == kFinished) << install_cut << "/" << recovery_cut;
            ASSERT_TRUE(s->recover()) << install_cut << "/" << recovery_cut << ": " << s->recover().error().chain();
            expect_clean(*s, false,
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
