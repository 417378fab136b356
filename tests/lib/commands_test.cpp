/*
 * Runs the launcher's page commands through a real router, with a fake shell, a captured log and
 * an environment that starts nothing. A test sets what the fixture's configuration, status request
 * or session shall return, calls a command by name with JSON arguments, and compares the answer
 * and the recorded side effects. Sessions run as tasks on a pool; RuntimeState carries whether one
 * is running and whether the client is ready, and launching depends on that readiness. Further
 * tests compare the names and values on the wire with the page's contract file. The last one
 * checks that a wrapper environment forwards its calls.
 */
#include "lib/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "common/json.hpp"
#include "common/path_text.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::lib {
namespace {

using namespace std::chrono_literals;

// Thrown where the launcher would end: the test sees the exit code instead of losing the process.
struct Exited {
    int code;
};

// Records what the commands ask of the window. Setting fail_with makes drag and minimize fail with
// that text, while present() and request_attention() have no result to report.
class FakeWindow : public shell::Window {
public:
    std::vector<std::string> calls;
    std::optional<std::string> fail_with;
    Status begin_move_drag() override { return op("drag"); }
    Status minimize() override { return op("minimize"); }
    void present() override { calls.push_back("present"); }
    // Attention is asked for at the end of a session, which runs off the test's thread, so the
    // entry is added under the mutex. Tests read the list after the task has ended.
    void request_attention() override {
        std::lock_guard lock(mutex);
        calls.push_back("attention");
    }
    std::mutex mutex;

private:
    Status op(const char* name) {
        // Recorded before the failure is decided, so a refused call is listed as well.
        calls.push_back(name);
        if (fail_with) return fail(*fail_with);
        return {};
    }
};

// Stands in for the desktop: it keeps the events, questions and addresses it is given, and a test
// chooses the reply through answer_yes and open_fails. The mutex covers events and exit_code where
// they are written, because a session's task can reach both.
class FakeShell : public shell::Shell {
public:
    std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>();
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::pair<std::string, std::string>> questions;  // caption, text
    bool answer_yes = false;
    std::vector<std::string> opened;
    bool open_fails = false;
    std::optional<int> exit_code;
    // Runs inside emit(), on the emitting thread.
    std::function<void(const std::string&)> on_event;

    void emit(std::string_view event, std::string payload) override {
        {
            std::lock_guard lock(mutex);
            events.emplace_back(std::string(event), payload);
        }
        // The lock is released before the hook runs. A hook may dispatch another command, and if
        // that led back to emit() or exit_process() on this thread, a mutex still held would block
        // it for good.
        if (on_event) on_event(payload);
    }
    std::shared_ptr<shell::Window> window(std::string_view label) override {
        // Just the label "main" has a window; other labels give null.
        return label == "main" ? main : nullptr;
    }
    bool ask_yes_no(const std::string& caption, const std::string& text) override {
        questions.emplace_back(caption, text);
        return answer_yes;
    }
    Status open_url(const std::string& url) override {
        // The address is kept even when opening fails, so a test can tell a refusal before the
        // shell from a failure inside it.
        opened.push_back(url);
        if (open_fails) return fail("no handler for " + url);
        return {};
    }
    // A function marked noreturn may leave by an exception but not by returning, hence the throw.
    // The code is stored first, because a test that waits for a session's exit cannot catch an
    // exception thrown on the task's thread and polls exit_code instead.
    [[noreturn]] void exit_process(int code) override {
        {
            std::lock_guard lock(mutex);
            exit_code = code;
        }
        throw Exited{code};
    }
};

// Valid values that the tests look for word for word in answers, such as the server name as a
// dialog caption. Tests change single fields of the fixture's copy to get other cases.
config::PatcherConfig sample_config() {
    config::PatcherConfig c;
    c.server_name = "Kestrum Server";
    c.launcher_name = "Kestrum Launcher";
    c.launcher_version = "1.2.3";
    c.auto_launch_seconds = 30;
    c.close_after_launch = true;
    c.homepage_url = "https://www.example.com/";
    c.discord_url = "https://discord.example.com/x";
    return c;
}

// What the page would receive: the JSON text of the result when ok is true, the error message
// otherwise.
struct Answer {
    bool ok = false;
    std::string text;
};

// Wires the commands to state that a test can change while it runs. The order of the members
// matters: they are destroyed in reverse, so the pool ends before env, context, session, state and
// shell, which its tasks reach through references and captured pointers. A member used by tasks
// therefore belongs above the pool.
class Commands : public ::testing::Test {
protected:
    FakeShell shell;
    std::shared_ptr<RuntimeState> state = std::make_shared<RuntimeState>();
    test::TempDir dir;
    // Read again by load_config at each call, so a test can change a field or replace the whole
    // value by an error between two commands.
    Result<config::PatcherConfig> config = sample_config();
    std::shared_ptr<test::CapturedLog> log = std::make_shared<test::CapturedLog>();
    std::vector<std::tuple<LaunchTarget, int>> launches;
    Status launch_result;
    // Success with an empty optional, which stands for a server without a status document. It is
    // different from an error, which stands for a failed request.
    Result<std::optional<status::ServerStatus>> status_result = std::optional<status::ServerStatus>{};
    std::atomic<int> sessions{0};
    // The body of a session, which a test replaces before start_patch. This default succeeds at
    // once without sending events.
    std::function<Result<patcher::SessionResult>(const core::EventEmitter&)> session =
        [](const core::EventEmitter&) { return patcher::SessionResult{}; };
    const config::LauncherContext context{
        .load_config = [this] { return config; },
        .launcher_dir = [this]() -> Result<std::filesystem::path> { return dir.path(); },
        .log = log};
    // Launches, the status and the sessions are the fixture's; nothing reaches the real ones.
    struct Env final : CommandEnv {
        Commands& t;
        explicit Env(Commands& fixture) : t(fixture) {}
        Status launch_client(const config::PatcherConfig&, const std::filesystem::path&, LaunchTarget target, int n,
                             config::LogSink&) override {
            // Target and count are recorded before the prepared result is returned, so failed
            // launches are listed too.
            t.launches.emplace_back(target, n);
            return t.launch_result;
        }
        Result<std::optional<status::ServerStatus>> request_status(const config::PatcherConfig&) override {
            return t.status_result;
        }
        patcher::SessionStep session_step(bool) override {
            return [this](const core::EventEmitter& emit, const config::PatcherConfig&, const std::filesystem::path&,
                          config::LogSink&) {
                // Counted when the step runs and not when it is made, so the number tells how many
                // sessions took place. It is atomic because the step runs on a task's thread.
                ++t.sessions;
                return t.session(emit);
            };
        }
    } env{*this};
    // Ends before the environment its tasks use.
    std::unique_ptr<TaskPool> pool = std::make_unique<TaskPool>(2);
    shell::CommandRouter router;

    void SetUp() override { register_commands(router, shell, state, *pool, context, env); }

    // Runs a command and waits for its answer.
    Answer call(std::string_view name, std::string_view args = "{}") {
        // The reply shares ownership of the promise. After a timeout call() has returned, and an
        // answer that arrives late still finds a live promise to write to.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        router.dispatch(name, args, shell::Reply([promise](bool ok, std::string text) {
                            promise->set_value({ok, std::move(text)});
                        }));
        // A command that never answers fails the test after ten seconds instead of hanging it. The
        // answer returned then has ok set to false, so callers that check it stop as well.
        if (future.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << name << " never answered";
            return {};
        }
        return future.get();
    }

    void wait_for_task() {
        // Waits at most 1000 times 5 ms, about five seconds. It is meant for use after start_patch
        // has answered, when patch_running is already set; called earlier, it would take a session
        // not yet started for one that has ended.
        for (int i = 0; i < 1000 && state->patch_running.load(); ++i) std::this_thread::sleep_for(5ms);
        // A fatal assertion leaves this helper, not the test that called it; the test goes on with
        // its own checks.
        ASSERT_FALSE(state->patch_running.load());
    }

    // Brings the state to "ready" by running a whole session with whatever "session" holds. Tests
    // that need a different session call this first and replace the body afterwards.
    void make_ready() {
        ASSERT_TRUE(call("start_patch", R"({"forceVerify":false})").ok);
        wait_for_task();
        ASSERT_TRUE(state->client_ready.load());
    }
};

// "null" is the JSON answer of a command that succeeds without a result, hence the default.
Answer ok(std::string text = "null") { return {true, std::move(text)}; }
Answer error(std::string text) { return {false, std::move(text)}; }
void expect_answer(const Answer& got, const Answer& want, const std::string& what) {
    EXPECT_EQ(got.ok, want.ok) << what << ": " << got.text;
    EXPECT_EQ(got.text, want.text) << what;
}

TEST_F(Commands, MalformedCallsAreRefusedBeforeAnyCommandRuns) {
    // Each text is the beginning of the expected error. The value 256 is refused here as an
    // argument, while 255 gets through to the command's own check in a later test, so the count is
    // read as a number from 0 to 255.
    const struct {
        const char* name;
        const char* args;
        const char* error;
    } cases[] = {
        {"launch_gmae", "{}", "unknown command `launch_gmae`"},
        {"launch_game", "{}", "invalid arguments for command `launch_game`: missing field `instances` at line 1 column 3"},
        {"launch_game", R"({"instances":"1"})", "invalid arguments for command `launch_game`: invalid type"},
        {"launch_game", R"({"instances":256})", "invalid arguments for command `launch_game`: "},
        {"launch_game", R"({"instances":-1})", "invalid arguments for command `launch_game`: "},
        {"launch_game", R"({"instances":1.5})", "invalid arguments for command `launch_game`: "},
        {"start_patch", R"({"forceVerify":null})", "invalid arguments for command `start_patch`: invalid type"},
        {"open_link", R"({"index":0})", "invalid arguments for command `open_link`: missing field `link`"},
        {"open_link", R"({"link":"news","index":-2})", "invalid arguments for command `open_link`: "},
        {"request_close", R"({"question":"x"})", "invalid arguments for command `request_close`: missing field `force`"},
        {"window_action", R"([])", "invalid arguments for command `window_action`: missing field `action`"},
        {"get_ui_config", R"(7)", "invalid arguments for command `get_ui_config`: invalid type"},
    };
    for (const auto& c : cases) {
        const Answer a = call(c.name, c.args);
        EXPECT_FALSE(a.ok) << c.name << " " << c.args;
        // rfind() with position 0 tries the start of the text alone, so this is a prefix test;
        // details of the parse error may follow.
        EXPECT_EQ(a.text.rfind(c.error, 0), 0u) << c.name << " " << c.args << ": " << a.text;
    }
    // Nothing was launched, started or asked: the arguments are read completely before a command
    // has effects.
    EXPECT_TRUE(launches.empty());
    EXPECT_EQ(sessions.load(), 0);
    EXPECT_TRUE(shell.questions.empty());
}

TEST_F(Commands, UiConfigWithTheClientLanguage) {
    // Without a locale.cfg the language is "ro". The whole text is compared, so the order of the
    // members is fixed here too.
    expect_answer(call("get_ui_config"),
                  ok(R"({"serverName":"Kestrum Server","launcherName":"Kestrum Launcher","autoLaunchSeconds":30,)"
                     R"("closeAfterLaunch":true,"previewMode":false,"language":"ro","launcherVersion":"1.2.3"})"),
                  "no locale.cfg");
    test::write_file(dir / "locale.cfg", "1252 en");
    EXPECT_NE(call("get_ui_config").text.find(R"("language":"en")"), std::string::npos);
    // The language is read from the client directory, not the launcher directory.
    config->client_directory = "client";
    // The file in the launcher directory still says "en", so reading that one would fail the next
    // check. The capitals in "RO" come back as "ro".
    test::write_file(dir / "client/locale.cfg", "1250 RO");
    EXPECT_NE(call("get_ui_config").text.find(R"("language":"ro")"), std::string::npos);
    // A client directory the path rules refuse gives "ro" and no error.
    config->client_directory = "../elsewhere";
    EXPECT_NE(call("get_ui_config").text.find(R"("language":"ro")"), std::string::npos);

    config = std::unexpected(Error(std::string(config::kInvalidEmbeddedConfig), Error("serverName is empty")));
    // The page is given the outer message alone; the cause "serverName is empty" is missing from
    // the answer.
    expect_answer(call("get_ui_config"), error(std::string(config::kInvalidEmbeddedConfig)), "bad configuration");
}

TEST_F(Commands, LaunchChecksReadinessFirstThenTheCount) {
    expect_answer(call("launch_game", R"({"instances":1})"), error("The client is not ready yet."), "before a session");
    // A count of 3 is wrong as well, but before a session the missing readiness is what gets
    // reported.
    expect_answer(call("launch_game", R"({"instances":3})"), error("The client is not ready yet."), "3 before a session");
    expect_answer(call("launch_config"), error("The client is not ready yet."), "settings before a session");
    make_ready();
    // One below and one above the allowed range of 1 to 2, and the largest value the argument can
    // hold.
    for (int n : {0, 3, 255}) {
        expect_answer(call("launch_game", R"({"instances":)" + std::to_string(n) + "}"),
                      error("Only one or two client instances may be launched."), std::to_string(n));
    }
    EXPECT_TRUE(launches.empty());
    expect_answer(call("launch_game", R"({"instances":2})"), ok(), "two");
    expect_answer(call("launch_config"), ok(), "settings");
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0], std::make_tuple(LaunchTarget::Game, 2));
    // The settings program has no count argument on the wire and is started with 1.
    EXPECT_EQ(launches[1], std::make_tuple(LaunchTarget::Settings, 1));

    // The cause "file not found" does not reach the page, which gets the first message without its
    // chain.
    launch_result = fail("cannot start game.exe", Error("file not found"));
    expect_answer(call("launch_game", R"({"instances":1})"), error("cannot start game.exe"), "launch failure");
}

TEST_F(Commands, OpenLinkAddresses) {
    status::ServerStatus s;
    s.news = {{"1", "a", "a", "https://news.example.com/1"},
              {"2", "b", "b", "http://news.example.com/2"},
              {"3", "c", "c", ""},
              {"4", "d", "d", "HTTPS://news.example.com/4"},
              {"5", "e", "e", "https://news.example.com/a b"},
              {"6", "f", "f", "https://news.example.com/\r\nx"},
              {"7", "g", "g", "https:/news.example.com/7"}};
    status_result = std::optional(s);
    // The status is prepared but not yet fetched. News links are looked up in what the last
    // get_status kept, so index 0 does not exist at this point.
    expect_answer(call("open_link", R"({"link":"news","index":0})"), error("Unknown news link."), "no status yet");
    ASSERT_EQ(call("get_status").ok, true);

    const struct {
        const char* args;
        Answer answer;
        const char* opened;
    } cases[] = {
        {R"({"link":"homepage"})", ok(), "https://www.example.com/"},
        {R"({"link":"discord","index":9})", ok(), "https://discord.example.com/x"},
        {R"({"link":"news","index":0})", ok(), "https://news.example.com/1"},
        {R"({"link":"news","index":1})", error("Unknown news link."), nullptr},  // http
        {R"({"link":"news","index":2})", error("Unknown news link."), nullptr},  // empty
        {R"({"link":"news","index":3})", error("Unknown news link."), nullptr},  // the scheme in capitals
        {R"({"link":"news","index":4})", error("Unknown news link."), nullptr},  // a space
        {R"({"link":"news","index":5})", error("Unknown news link."), nullptr},  // a line break
        {R"({"link":"news","index":6})", error("Unknown news link."), nullptr},  // one slash
        {R"({"link":"news","index":7})", error("Unknown news link."), nullptr},  // past the end
        {R"({"link":"news"})", error("Unknown news link."), nullptr},
        {R"({"link":"news","index":null})", error("Unknown news link."), nullptr},
        {R"({"link":"Homepage"})", error("Unknown link target."), nullptr},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that an address opened by an earlier case cannot hide a
        // missing one or spoil an empty list.
        shell.opened.clear();
        expect_answer(call("open_link", c.args), c.answer, c.args);
        if (c.opened) {
            EXPECT_EQ(shell.opened, std::vector<std::string>{c.opened}) << c.args;
        } else {
            EXPECT_TRUE(shell.opened.empty()) << c.args;
        }
    }

    config->homepage_url = "";
    shell.open_fails = true;
    // A fixed text is the answer here; the shell's own "no handler for" message is not passed on.
    expect_answer(call("open_link", R"({"link":"homepage"})"), error("Windows could not open the requested URL"),
                  "empty homepage");
    config = std::unexpected(Error(std::string(config::kInvalidEmbeddedConfig)));
    // The first news link is still stored and was opened earlier in this test. The command fails
    // regardless, since it needs a valid configuration for a news link as well.
    expect_answer(call("open_link", R"({"link":"news","index":0})"), error(std::string(config::kInvalidEmbeddedConfig)),
                  "bad configuration");
}

TEST_F(Commands, StatusIsKeptReplacedClearedOrLeftAlone) {
    status::ServerStatus s;
    s.state = "online";
    s.news = {{"16.10", "Bine", "Welcome", "https://n/1"}};
    status_result = std::optional(s);
    // The two message members are sent as empty strings although they were never set, so the page
    // finds the same members each time.
    expect_answer(call("get_status"),
                  ok(R"({"state":"online","messageRo":"","messageEn":"","news":[{"date":"16.10","titleRo":"Bine",)"
                     R"("titleEn":"Welcome","url":"https://n/1"}]})"),
                  "accepted");

    // A failed request: null, one WARN line, and the earlier news links still work.
    status_result = std::unexpected(Error("status.json was refused", Error("bad signature")));
    expect_answer(call("get_status"), ok(), "refused");
    EXPECT_EQ(log->entries(),
              std::vector<std::string>{"[WARN] status.json ignored: status.json was refused: bad signature"});
    // The failed request has left the stored news alone, so a link the page already shows goes on
    // working.
    expect_answer(call("open_link", R"({"link":"news","index":0})"), ok(), "kept");

    // No document on the server: null, nothing logged, and the links stop working.
    status_result = std::optional<status::ServerStatus>{};
    // The page gets null here just as for a failed request and cannot tell the two apart. The log
    // can, as it has a line for the failure and none for an absent document.
    expect_answer(call("get_status"), ok(), "absent");
    EXPECT_EQ(log->entries().size(), 1u);
    expect_answer(call("open_link", R"({"link":"news","index":0})"), error("Unknown news link."), "cleared");

    config = std::unexpected(Error(std::string(config::kInvalidEmbeddedConfig), Error("bad key")));
    // A configuration error is handled like a failed request: the command still succeeds with
    // null, and the whole chain goes to the log.
    expect_answer(call("get_status"), ok(), "bad configuration");
    ASSERT_EQ(log->entries().size(), 2u);
    EXPECT_EQ(log->entries()[1], "[WARN] status.json ignored: " + std::string(config::kInvalidEmbeddedConfig) + ": bad key");
}

TEST_F(Commands, CloseQuestion) {
    // 199 characters are the longest question taken from the page here. With one more, the text is
    // replaced by the built-in question and not shortened; a question that is blank, null or left
    // out gets the same replacement.
    const std::string q199(199, 'q');
    const struct {
        std::string args;
        std::string question;
    } cases[] = {
        {R"({"force":false,"question":"Close now?"})", "Close now?"},
        {R"({"force":false,"question":")" + q199 + "\"}", q199},
        {R"({"force":false,"question":")" + q199 + "q\"}", "Are you sure you want to exit?"},
        {R"({"force":false,"question":" \t\n"})", "Are you sure you want to exit?"},
        {R"({"force":false,"question":null})", "Are you sure you want to exit?"},
        {R"({"force":false})", "Are you sure you want to exit?"},
    };
    for (const auto& c : cases) {
        shell.questions.clear();
        expect_answer(call("request_close", c.args), ok(), c.args);  // "No": the launcher goes on
        ASSERT_EQ(shell.questions.size(), 1u) << c.args;
        EXPECT_EQ(shell.questions[0], std::make_pair(std::string("Kestrum Server"), c.question));
    }
    EXPECT_FALSE(shell.exit_code);
    EXPECT_EQ(log->text().find("Closed by the player"), std::string::npos);

    // The player must be able to close the launcher even when its configuration cannot be read.
    // The caption then falls back to "Launcher", as there is no server name to show.
    config = std::unexpected(Error("broken"));
    shell.questions.clear();
    shell.answer_yes = true;
    // The command runs on the calling thread, so the exception of the fake exit comes out of
    // call() itself and no answer is awaited.
    EXPECT_THROW(call("request_close", R"({"force":false})"), Exited);
    EXPECT_EQ(shell.questions.at(0).first, "Launcher");
    EXPECT_EQ(shell.exit_code, 0);

    shell.questions.clear();
    // With force set no question is asked, and the text sent along is not used.
    EXPECT_THROW(call("request_close", R"({"force":true,"question":"ignored"})"), Exited);
    EXPECT_TRUE(shell.questions.empty());
    EXPECT_EQ(log->entries().size(), 2u) << log->text();  // one line for each close
    EXPECT_NE(log->text().find("Closed by the player"), std::string::npos) << log->text();
}

TEST_F(Commands, WindowActions) {
    expect_answer(call("window_action", R"({"action":"drag"})"), ok(), "drag");
    expect_answer(call("window_action", R"({"action":"minimize"})"), ok(), "minimize");
    expect_answer(call("window_action", R"({"action":"maximize"})"), error("Unknown window action."), "maximize");
    // "maximize" is absent: an unknown action is refused before it reaches the window.
    EXPECT_EQ(shell.main->calls, (std::vector<std::string>{"drag", "minimize"}));
    shell.main->fail_with = "no mouse press to move the window with";
    // The window's own message goes to the page unchanged, unlike the fixed text that open_link
    // gives.
    expect_answer(call("window_action", R"({"action":"drag"})"), error("no mouse press to move the window with"),
                  "failed");
}

TEST_F(Commands, RacingStartsRunOneSession) {
    std::promise<void> release;
    // The session below is stored in a std::function, which needs a copyable callable. A plain
    // future cannot be copied, a shared one can.
    auto released = release.get_future().share();
    session = [released](const core::EventEmitter&) {
        // Holds the session open until the test lets go, so that the eight calls are made while at
        // most one session can have ended none of its work.
        released.wait();
        return patcher::SessionResult{};
    };
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            if (call("start_patch", R"({"forceVerify":true})").ok) ++answered;
        });
    }
    // Joining before the release shows that no caller waits for the session: if one did, it could
    // not answer until release is set, and its call would time out.
    for (auto& t : callers) t.join();
    EXPECT_EQ(answered.load(), 8);  // every call answers at once, even while the session runs
    EXPECT_TRUE(state->patch_running.load());
    // Readiness stays off for as long as the session runs and is set at its end.
    EXPECT_FALSE(state->client_ready.load());
    release.set_value();
    wait_for_task();
    EXPECT_EQ(sessions.load(), 1);
    EXPECT_TRUE(state->client_ready.load());
    // One request for attention, matching the one session and not the eight calls.
    EXPECT_EQ(shell.main->calls, std::vector<std::string>{"attention"});
}

TEST_F(Commands, LaunchBetweenTheReadyEventAndReadinessIsRefused) {
    // Readiness from an earlier session makes the test meaningful: the refusal below shows that a
    // new session takes it back at its start.
    make_ready();
    std::optional<Answer> during;
    session = [&](const core::EventEmitter& emit) {
        core::PatchProgress ready;
        ready.phase = "ready";
        ready.can_play = true;
        emit(ready);
        return patcher::SessionResult{};
    };
    // Runs inside emit(), on the session's own thread, while the session has not yet returned. The
    // event already says can_play, yet a launch goes by client_ready, which is set after the
    // session has returned.
    shell.on_event = [&](const std::string&) { during = call("launch_game", R"({"instances":1})"); };
    ASSERT_TRUE(call("start_patch", R"({"forceVerify":false})").ok);
    wait_for_task();
    // Makes sure the hook ran before the optional is read.
    ASSERT_TRUE(during);
    expect_answer(*during, error("The client is not ready yet."), "between");
    EXPECT_TRUE(state->client_ready.load());
}

TEST_F(Commands, FailedSessionLogsAndEmitsTheErrorEvent) {
    // Starts from a ready client, so that ready=0 in the event below is a reset and not the
    // initial value.
    make_ready();
    session = [](const core::EventEmitter&) -> Result<patcher::SessionResult> {
        return fail("cannot download pack/a.epk", Error("connection interrupted"));
    };
    // The order of the task's last writes: readiness, the log line, the event, then not running.
    std::vector<std::string> order;
    shell.on_event = [&](const std::string&) {
        order.push_back(std::string("event, ready=") + (state->client_ready.load() ? "1" : "0") +
                        ", logged=" + std::to_string(log->entries().size()) + ", running=" +
                        (state->patch_running.load() ? "1" : "0"));
    };
    ASSERT_TRUE(call("start_patch", R"({"forceVerify":false})").ok);
    wait_for_task();
    // When the page hears of the failure, readiness is gone and the log line is written, but the
    // task still counts as running. Because that flag is cleared last, wait_for_task() is enough
    // before reading the log and the events.
    EXPECT_EQ(order, std::vector<std::string>{"event, ready=0, logged=1, running=1"});
    EXPECT_EQ(log->entries(), std::vector<std::string>{"[ERROR] cannot download pack/a.epk: connection interrupted"});
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].first, "patch-progress");
    // The delimiter x is needed because the text contains a parenthesis followed by a quote, in
    // "(error)", which would end a plain raw string.
    EXPECT_EQ(shell.events[0].second,
              R"x({"phase":"error","completed":0,"fileProgress":0,"currentFile":"","action":"Patcher error. Restart and try again.",)x"
              R"x("status":"(error)","filesProcessed":0,"filesTotal":0,"canPlay":false,)x"
              R"x("message":"cannot download pack/a.epk: connection interrupted"})x");
    EXPECT_FALSE(state->client_ready.load());
    expect_answer(call("launch_game", R"({"instances":1})"), error("The client is not ready yet."), "after failure");

    // A configuration the task cannot load ends the same way, with the whole chain.
    config = std::unexpected(Error(std::string(config::kInvalidEmbeddedConfig), Error("downloadConcurrency is 0")));
    shell.events.clear();
    ASSERT_TRUE(call("start_patch", R"({"forceVerify":false})").ok);
    wait_for_task();
    ASSERT_EQ(shell.events.size(), 1u);
    // The search text ends with the closing quote and brace, so the message must be the last
    // member and the chain must stop there.
    EXPECT_NE(shell.events[0].second.find(std::string(R"("message":")") + std::string(config::kInvalidEmbeddedConfig) +
                                          ": downloadConcurrency is 0\"}"),
              std::string::npos);
}

TEST_F(Commands, ExitForUpdateEndsTheProcess) {
    session = [](const core::EventEmitter&) { return patcher::SessionResult{.exit_for_update = true}; };
    ASSERT_TRUE(call("start_patch", R"({"forceVerify":false})").ok);
    // Polls the exit code for about five seconds instead of using wait_for_task(): the session
    // ends in exit_process(), and the code recorded there is the event to wait for. The lock is
    // given up before each pause, so that the task can get in to write.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(shell.mutex);
            if (shell.exit_code) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(shell.mutex);
    EXPECT_EQ(shell.exit_code, 0);
    EXPECT_TRUE(shell.main->calls.empty());  // no attention request: the window is going away
    EXPECT_FALSE(state->client_ready.load());
}

// ---- the page's contract -------------------------------------------------------------------

// page/contract.json (the build copies it into the test data): each name on the wire, "required"
// when the launcher always sends it (or the command needs it), "optional" otherwise.
using Presence = std::map<std::string, std::string>;

// The contract file as a structure. Each json_fields() pairs a name in the file with a member, and
// since they are all declared with json::req, a file that lacks a section fails to load instead of
// being compared as empty.
struct WireContract {
    struct Event {
        std::string name;
        Presence members;
        static constexpr auto json_fields() {
            return std::tuple{json::req("name", &Event::name), json::req("members", &Event::members)};
        }
    };
    struct StatusShape {
        Presence members;
        Presence news_item;
        static constexpr auto json_fields() {
            return std::tuple{json::req("members", &StatusShape::members),
                              json::req("newsItem", &StatusShape::news_item)};
        }
    };
    // The closed sets of values that both sides must know.
    struct Values {
        std::vector<std::string> phases;
        std::vector<std::string> link_targets;
        std::vector<std::string> window_actions;
        std::vector<std::string> status_states;
        static constexpr auto json_fields() {
            using V = Values;
            return std::tuple{json::req("phases", &V::phases), json::req("linkTargets", &V::link_targets),
                              json::req("windowActions", &V::window_actions),
                              json::req("statusStates", &V::status_states)};
        }
    };
    Event progress_event;
    // From the command's name to its arguments, each with its presence word.
    std::map<std::string, Presence> commands;
    Presence ui_config;
    StatusShape status;
    Values values;
    static constexpr auto json_fields() {
        using C = WireContract;
        return std::tuple{json::req("progressEvent", &C::progress_event), json::req("commands", &C::commands),
                          json::req("uiConfig", &C::ui_config), json::req("status", &C::status),
                          json::req("values", &C::values)};
    }
};

WireContract page_contract() {
    auto contract = json::from_json<WireContract>(test::read_file(test::test_data("page-contract.json")), "contract");
    // A fatal assertion cannot be used in a function that returns a value. An unreadable file is
    // therefore reported here, and an empty contract lets the caller go on without touching an
    // error result.
    EXPECT_TRUE(contract) << contract.error().chain();
    return contract.value_or(WireContract{});
}

// The names of a record, each true when required; a word other than the two would read as optional.
std::map<std::string, bool> required_by_name(const Presence& presence) {
    std::map<std::string, bool> out;
    for (const auto& [name, word] : presence) {
        EXPECT_TRUE(word == "required" || word == "optional") << name << ": " << word;
        out.emplace(name, word == "required");
    }
    return out;
}

// The member names of a JSON object on the tape, with the token where each value starts.
std::map<std::string, std::size_t> members_at(const json::Tape& tape, std::size_t at) {
    std::map<std::string, std::size_t> out;
    EXPECT_EQ(tape.tokens.at(at).kind, json::Kind::Object);
    // The tokens lie in one flat list: for {"x":1,"y":2} read at 0, the object is followed by key,
    // value, key, value, so the values are at 2 and 4. The first token that is not a key ends the
    // object.
    for (std::size_t i = at + 1; tape.tokens.at(i).kind == json::Kind::Key;) {
        const std::size_t value = i + 1;
        out.emplace(tape.text(tape.tokens[i]), value);
        const json::Token& v = tape.tokens.at(value);
        // An object or array takes several tokens and must be passed over whole, or its inner keys
        // would be taken for members of the outer object. A simple value takes one token.
        i = (v.kind == json::Kind::Object || v.kind == json::Kind::Array) ? v.a + 1 : value + 1;
    }
    return out;
}

std::set<std::string> names_of(const std::map<std::string, std::size_t>& members) {
    std::set<std::string> out;
    for (const auto& m : members) out.insert(m.first);
    return out;
}

// The members a record sends: with every optional one set, all the contract names; with none set,
// its required ones.
void expect_members(const std::map<std::string, std::size_t>& sent, const Presence& contract, bool with_optional,
                    const std::string& what) {
    // Compared as whole sets, so a name the launcher sends without the contract knowing it fails
    // just like one that is missing.
    std::set<std::string> expected;
    for (const auto& [name, required] : required_by_name(contract)) {
        if (required || with_optional) expected.insert(name);
    }
    EXPECT_EQ(names_of(sent), expected) << what;
}

json::Tape parsed(const std::string& text) {
    auto tape = json::parse(text);
    EXPECT_TRUE(tape) << text;
    return tape.value_or(json::Tape{});
}

// The same launcher as the commands' tests, seen only through the names on the wire.
using PageContract = Commands;

TEST_F(PageContract, EveryCommandTakesTheArgumentsThePageSends) {
    std::map<std::string, std::map<std::string, bool>> expected;
    // Both sides become a map from command to arguments, with true for a required one. The
    // comparison then works in both directions: a command that just one side knows fails the test,
    // and so does an argument whose presence differs.
    for (const auto& [command, arguments] : page_contract().commands) expected[command] = required_by_name(arguments);
    std::map<std::string, std::map<std::string, bool>> registered;
    for (const auto& [command, arguments] : router.signatures()) {
        registered[command] = std::map<std::string, bool>(arguments.begin(), arguments.end());
    }
    EXPECT_EQ(registered, expected);
}

TEST_F(PageContract, ProgressEventNameAndMembers) {
    // Two events show both sides of an optional member: the first sets the message and must carry
    // all contract names, the second leaves it out and must carry the required ones alone.
    session = [](const core::EventEmitter& emit) {
        core::PatchProgress told;
        told.phase = "verifying";
        told.message = "a message";
        emit(told);
        core::PatchProgress bare;
        bare.phase = "verifying";
        emit(bare);
        return patcher::SessionResult{};
    };
    ASSERT_TRUE(call("start_patch", R"({"forceVerify":false})").ok);
    wait_for_task();
    const WireContract contract = page_contract();
    ASSERT_EQ(shell.events.size(), 2u);
    // Checks the name under which the events are sent, which the page needs to receive them at
    // all.
    for (const auto& [event, payload] : shell.events) EXPECT_EQ(event, contract.progress_event.name);
    expect_members(members_at(parsed(shell.events[0].second), 0), contract.progress_event.members, true,
                   "the progress event with every member");
    expect_members(members_at(parsed(shell.events[1].second), 0), contract.progress_event.members, false,
                   "the progress event with its required members");
}

TEST_F(PageContract, UiConfigurationAndStatusMembers) {
    const WireContract contract = page_contract();
    const auto ui = call("get_ui_config");
    ASSERT_TRUE(ui.ok) << ui.text;
    expect_members(members_at(parsed(ui.text), 0), contract.ui_config, true, "the UI configuration");

    status::ServerStatus s;
    // One item with empty fields is enough, because names are compared and not values. Without it
    // the news array would hold no object to look into.
    s.news.emplace_back();
    status_result = std::optional(s);
    const auto status = call("get_status");
    ASSERT_TRUE(status.ok) << status.text;
    const json::Tape tape = parsed(status.text);
    const auto members = members_at(tape, 0);
    expect_members(members, contract.status.members, true, "the status");
    const auto news = members.find("news");
    ASSERT_NE(news, members.end());
    // news->second is the token of the array, and the token after it is the first item's object.
    expect_members(members_at(tape, news->second + 1), contract.status.news_item, true, "a news item");
}

TEST_F(PageContract, ClosedSetsOfValues) {
    const WireContract::Values values = page_contract().values;

    // As sets, so neither the order nor a repeated word matters, just which phases exist on either
    // side.
    EXPECT_EQ(std::set<std::string>(values.phases.begin(), values.phases.end()),
              std::set<std::string>(core::kPhases.begin(), core::kPhases.end()));

    // Every link target the page may name opens its link; any other name is refused as unknown.
    status::ServerStatus s;
    s.news.push_back({.date = "1", .title_ro = "a", .title_en = "a", .url = "https://news.example.com/1"});
    status_result = std::optional(s);
    // Stores the news item first, as the "news" target below has nothing to open without it.
    ASSERT_TRUE(call("get_status").ok);
    for (const auto& target : values.link_targets) {
        // Index 0 is sent with each target. The news link needs it and the other targets ignore
        // it, so one form of the call serves the whole list.
        expect_answer(call("open_link", R"({"link":")" + target + R"(","index":0})"), ok(), target);
    }
    // One address for each target, so none of them was answered with success without opening
    // something.
    EXPECT_EQ(shell.opened.size(), values.link_targets.size());
    expect_answer(call("open_link", R"({"link":"forum"})"), error(std::string(kUnknownLinkTarget)), "forum");

    for (const auto& action : values.window_actions) {
        expect_answer(call("window_action", R"({"action":")" + action + R"("})"), ok(), action);
    }
    EXPECT_EQ(shell.main->calls.size(), values.window_actions.size());
    expect_answer(call("window_action", R"({"action":"maximize"})"), error(std::string(kUnknownWindowAction)),
                  "maximize");

    // The server's states that reach the page; the launcher blanks any other.
    for (const auto& state : values.status_states) {
        status::ServerStatus told;
        told.state = state;
        // A state the contract lists must pass through unchanged; "closed" below is not listed and
        // becomes an empty string.
        EXPECT_EQ(status::process_status(told).state, state);
    }
    status::ServerStatus unknown;
    unknown.state = "closed";
    EXPECT_EQ(status::process_status(unknown).state, "");
}

// ---- the environment -----------------------------------------------------------------------

TEST(CommandEnvWrapper, EveryCallReachesTheWrappedEnvironment) {
    // Each call leaves a trace of the arguments it got, so the comparison at the end shows that
    // they arrived unchanged and in order, once each.
    struct Inner final : CommandEnv {
        std::vector<std::string> calls;
        Status launch_client(const config::PatcherConfig&, const std::filesystem::path& dir, LaunchTarget,
                             int count, config::LogSink&) override {
            calls.push_back("launch " + path_to_utf8(dir) + " " + std::to_string(count));
            // A failure with its own text, so the caller can see that the result came from this
            // object and was not made up on the way.
            return fail("launched");
        }
        Result<std::optional<status::ServerStatus>> request_status(const config::PatcherConfig& c) override {
            calls.push_back("status " + c.server_name);
            return std::nullopt;
        }
        patcher::SessionStep session_step(bool force_verify) override {
            calls.push_back(force_verify ? "session forced" : "session");
            return {};
        }
    } inner;
    CommandEnvWrapper middle(&inner);
    // A wrapper around a wrapper: each call passes two layers, and the calls below go through the
    // base class, as the commands make them. The objects are declared from the inside out, so each
    // one outlives the layer that points to it.
    CommandEnvWrapper outer(&middle);
    CommandEnv& env = outer;
    test::CapturedLog log;
    EXPECT_EQ(env.launch_client(sample_config(), "launcher", LaunchTarget::Game, 2, log).error().message(),
              "launched");
    EXPECT_FALSE(env.request_status(sample_config()).value().has_value());
    // The inner environment returns an empty step, which tests as false; a wrapper that put its
    // own function around the step would test as true.
    EXPECT_FALSE(env.session_step(true));
    EXPECT_EQ(inner.calls, (std::vector<std::string>{"launch launcher 2", "status Kestrum Server", "session forced"}));
}

}  // namespace
}  // namespace kestrum::lib
