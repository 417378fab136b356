// patch-client run as a program against a signed tree on the test patch server.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "common/json.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "core/progress.hpp"
#include "support/os.hpp"
#include "support/program_headers.hpp"
#include "support/programs.hpp"
#include "support/publisher.hpp"

namespace kestrum {
namespace {

// One finished run of the program. `events` stays empty unless the run was given --json, because
// run() parses standard output only then.
struct ProgramRun {
    int status = -1;
    std::string out, err;
    std::vector<core::PatchProgress> events;
};

class PatchClient : public ::testing::Test {
protected:
    test::PatchServer server;
    // Built from `server`, so the server has to be declared first: members are constructed in
    // declaration order. The same holds for `dir`, from which launcher_dir_arg takes its default.
    test::Publisher publisher{server};
    test::TempDir dir;
    // --launcher-dir as given on the command line.
    std::string launcher_dir_arg = path_to_utf8(dir / "launcher");

    void write_config(const config::PatcherConfig& c) {
        // The document a publisher would write, with the keys the launcher reads.
        std::string doc = "{";
        // `raw` goes in as JSON text, so strings pass through str() and booleans are given bare.
        // The size test leaves out the comma for the first key, when `doc` is still just "{" with
        // length 1. Nothing is escaped, so a value holding a quote or a backslash would break the
        // document.
        auto add = [&](const std::string& k, const std::string& raw) { doc += (doc.size() > 1 ? "," : "") + ("\"" + k + "\":" + raw); };
        auto str = [](const std::string& v) { return "\"" + v + "\""; };
        add("serverName", str(c.server_name));
        add("launcherName", str(c.launcher_name));
        add("launcherExecutable", str(c.launcher_executable));
        add("launcherVersion", str(c.launcher_version));
        add("companyName", str(c.company_name));
        add("appIdentifier", str(c.app_identifier));
        add("iconPath", str(c.icon_path));
        add("patchBaseUrl", str(c.patch_base_url));
        add("allowInsecureHttp", "true");
        add("binaryName", str(c.binary_name));
        add("configName", str(c.config_name));
        add("clientDirectory", str(c.client_directory));
        add("selfUpdateEnabled", "true");
        add("manifestPublicKey", str(c.manifest_public_key));
        test::write_file(dir / "patcher-config.json", doc + "}");
    }

    // The program in `cwd` (empty: this process's), its events parsed when it was asked for them.
    ProgramRun run(const std::vector<std::string>& args, const std::filesystem::path& cwd = {}) {
        std::vector<std::string> all{"--config", path_to_utf8(dir / "patcher-config.json"), "--launcher-dir",
                                     launcher_dir_arg};
        // The test's own arguments come after --config and --launcher-dir. launcher_dir_arg is
        // read on each call, so a test can change it between runs.
        all.insert(all.end(), args.begin(), args.end());
        const auto program = test::run_program(path_from_utf8(PATCH_CLIENT_EXE), all, dir.path(), cwd);
        ProgramRun r{program.status, program.out, program.err, {}};
        if (std::ranges::find(args, "--json") != args.end()) {
            std::istringstream lines(r.out);
            for (std::string line; std::getline(lines, line);) {
                if (line.ends_with('\r')) line.pop_back();  // the C runtime's line end on Windows
                auto e = json::from_json<core::PatchProgress>(line);
                // An expectation and not an assertion, because the ASSERT_ macros return without a
                // value and cannot be used in a function that returns ProgramRun. A line that does
                // not parse is reported and left out, so `events` can be shorter than the output.
                EXPECT_TRUE(e) << line;
                if (e) r.events.push_back(*e);
            }
        }
        return r;
    }
};

TEST_F(PatchClient, JsonEventsInTheSessionsOrderAndExitStatuses) {
    publisher.publish({{"game.exe", "game"}, {"data/a.pak", std::string(5000, 'a')}, {"data/b.pak", "b"}});
    write_config(publisher.config());
    const ProgramRun ok = run({"--json"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
    ASSERT_GE(ok.events.size(), 2u);
    // Phases only move forward through the table: checking, verifying, downloading, committing, ready.
    const std::vector<std::string> order{"checking", "verifying", "downloading", "committing", "ready"};
    // Index of the previous event's phase. Repeated and skipped phases pass, a step back does not:
    // after downloading (2), a verifying event has index 1 and fails 1 >= 2.
    std::size_t at = 0;
    for (const auto& e : ok.events) {
        const auto it = std::find(order.begin(), order.end(), e.phase);
        // Stops the test on an unknown phase: its index would be 5, one past the end, and a later
        // failure message would then read order[5].
        ASSERT_NE(it, order.end()) << e.phase;
        const auto index = static_cast<std::size_t>(it - order.begin());
        EXPECT_GE(index, at) << e.phase << " after " << order[at];
        at = index;
    }
    EXPECT_EQ(ok.events.front().phase, "checking");
    EXPECT_EQ(ok.events.back().phase, "ready");
    EXPECT_TRUE(ok.events.back().can_play);
    EXPECT_EQ(test::read_file(dir / "launcher/client/data/a.pak"), std::string(5000, 'a'));
    EXPECT_NE(test::read_file(dir / "launcher/patcher.log").find("Patch completed successfully"), std::string::npos);

    // Plain lines when standard output is not a terminal.
    const ProgramRun plain = run({"--force-verify"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find(test::output_text("100%  3/3  Download completed\n")), std::string::npos) << plain.out;
}

TEST_F(PatchClient, FailureEndsWithTheErrorEventAndLine) {
    write_config(publisher.config());  // nothing published
    const ProgramRun r = run({"--json"});
    EXPECT_EQ(r.status, 1);
    // One text is expected in three places: standard error, the last event's message and the log's
    // [ERROR] line. Building it once keeps the three checks in step.
    const std::string chain = "required manifest was not found: " + server.url("/patch/files.json");
    EXPECT_EQ(r.err, test::output_text("error: " + chain + "\n"));
    ASSERT_FALSE(r.events.empty());
    const auto& e = r.events.back();
    EXPECT_EQ(e.phase, "error");
    EXPECT_EQ(e.action, "Patcher error. Restart and try again.");
    EXPECT_EQ(e.status, "(error)");
    EXPECT_EQ(e.message, chain);
    EXPECT_NE(test::read_file(dir / "launcher/patcher.log").find("[ERROR] " + chain), std::string::npos);

    // Replaces the good configuration. The text is valid JSON, but the name is a single space, so
    // the refusal comes from the check on the value and not from parsing.
    test::write_file(dir / "patcher-config.json", R"({"serverName":" "})");
    const ProgramRun bad = run({"--json"});
    EXPECT_EQ(bad.status, 1);
    const std::string bad_chain = "the patcher configuration embedded in the executable is invalid: serverName must be "
                                  "nonempty text without control characters";
    EXPECT_EQ(bad.err, test::output_text("error: " + bad_chain + "\n"));
    // A configuration that does not load is reported like any other failure of the task.
    ASSERT_EQ(bad.events.size(), 1u);
    EXPECT_EQ(bad.events[0].phase, "error");
    EXPECT_EQ(bad.events[0].message, bad_chain);
    // The log can be written without a configuration, since its directory comes from
    // --launcher-dir.
    EXPECT_NE(test::read_file(dir / "launcher/patcher.log").find("[ERROR] " + bad_chain), std::string::npos);
}

TEST_F(PatchClient, HandOverToTheUpdaterExitsWithTwo) {
    publisher.publish({{"game.exe", "game"}});
    // These bytes serve three times: published as the launcher, compared with the downloaded file,
    // and hashed for the expected --sha256 argument.
    const std::string exe = test::own_program_file("the next launcher");
    publisher.publish_launcher("2.0.0", exe);
    // The recorder as the updater; it starts in the program's working directory.
    test::copy_program(path_from_utf8(RECORDER_EXE), dir / "launcher" / "swapling.exe");
    write_config(publisher.config());
    const auto target = dir / "launcher" / ".patcher" / "update" / "Kestrum.exe";
    const auto launcher_exe = dir / "launcher" / path_from_utf8(publisher.config().launcher_executable);
    // The launcher directory given absolute, and relative to the working directory: swapling is
    // told absolute paths either way, since it refuses a relative one.
    for (const std::string& given : {path_to_utf8(dir / "launcher"), std::string("launcher")}) {
        SCOPED_TRACE(given);
        launcher_dir_arg = given;
        // The length of the argument tells the directories apart: the relative one gives work-8,
        // the absolute one a larger number.
        const auto work = dir / ("work-" + std::to_string(given.size()));
        std::filesystem::create_directories(work);
        // The relative "launcher" resolves only from `dir`, so that pass starts there. The
        // absolute pass starts in a directory of its own, where a path wrongly joined to the
        // working directory would show.
        const ProgramRun r = run({"--json"}, given == "launcher" ? dir.path() : work);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(test::read_file(target), exe);

        // The launcher the program stands for is the configured executable in the launcher directory.
        const auto args = test::single_run(given == "launcher" ? dir.path() : work).args;
        // Five options with a value each make ten. args[1], the process id, is not known
        // beforehand, so the comparison below leaves it out and starts at begin() + 2.
        ASSERT_EQ(args.size(), 10u) << ::testing::PrintToString(args);
        EXPECT_EQ(args[0], "--pid");
        EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
                  (std::vector<std::string>{"--current", path_to_utf8(launcher_exe), "--new", path_to_utf8(target),
                                            "--sha256", sha256_hex(exe), "--version", "2.0.0"}));
        const std::string log = test::read_file(dir / "launcher/patcher.log");
        EXPECT_NE(log.find("[INFO] Launcher 2.0.0 is published (this one is 1.0.0): downloading it"), std::string::npos)
            << log;
        EXPECT_NE(log.find("[INFO] Launcher 2.0.0 downloaded and handed over to swapling.exe"), std::string::npos) << log;
        // Removed so that the next pass's log checks cannot be met by lines from this one.
        std::filesystem::remove(dir / "launcher/patcher.log");
    }
}

TEST_F(PatchClient, ALauncherUpdateForAnotherSystemIsRefusedWithAnErrorThePlayerCanActOn) {
    publisher.publish({{"game.exe", "game"}});
    publisher.publish_launcher("2.0.0", test::other_system_program_file());
    // The updater is put in place although it must not run: without it, the absence of a start
    // checked below could be due to the absent file.
    test::copy_program(path_from_utf8(RECORDER_EXE), dir / "launcher" / "swapling.exe");
    test::write_file(dir / "launcher/Kestrum.exe", "the launcher in place");
    std::filesystem::create_directories(dir / "work");
    write_config(publisher.config());
    const ProgramRun r = run({"--json"}, dir / "work");
    EXPECT_EQ(r.status, 1) << r.err;
    // The refusal text is taken from the first of the shared cases, so that case has to stay the
    // one for another system's program.
    const std::string chain = "the launcher update is not a program for this system: reinstall the launcher: " +
                              test::not_a_launcher_cases().front().refusal;
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back().phase, "error");
    EXPECT_EQ(r.events.back().message, chain);
    EXPECT_EQ(test::read_file(dir / "launcher/Kestrum.exe"), "the launcher in place");
    EXPECT_FALSE(std::filesystem::exists(dir / "launcher/.patcher/update/Kestrum.exe"));
    EXPECT_TRUE(test::done_markers(dir / "work").empty()) << "swapling was started";
    EXPECT_NE(test::read_file(dir / "launcher/patcher.log").find("[ERROR] " + chain), std::string::npos);
}

}  // namespace
}  // namespace kestrum
