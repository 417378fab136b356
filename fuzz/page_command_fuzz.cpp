// The page's commands as the launcher registers them: the first input line names a command, the
// rest is its argument object. Every call gets exactly one answer; a refusal names the command and
// stays short whatever the input. The commands run against a shell that records nothing and a
// configuration that never loads, so that no input starts a session, a program or a dialog.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "fuzz_support.hpp"
#include "lib/commands.hpp"

namespace {

using namespace kestrum;

constexpr std::size_t kMaxRefusal = 400;

// The launcher ends where request_close would end it; the input's call is answered by then.
struct Exited {};

class QuietShell final : public shell::Shell {
public:
    void emit(std::string_view, std::string) override {}
    std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
    bool ask_yes_no(const std::string&, const std::string&) override { return false; }
    Status open_url(const std::string&) override { return fail("no desktop"); }
    [[noreturn]] void exit_process(int) override { throw Exited{}; }
};

class NoCommandEnv final : public lib::CommandEnv {
public:
    Status launch_client(const config::PatcherConfig&, const std::filesystem::path&, lib::LaunchTarget, int,
                         config::LogSink&) override {
        return fail("no client");
    }
    Result<std::optional<status::ServerStatus>> request_status(const config::PatcherConfig&) override {
        return std::nullopt;
    }
    patcher::SessionStep session_step(bool) override {
        return [](const core::EventEmitter&, const config::PatcherConfig&, const std::filesystem::path&,
                  config::LogSink&) -> Result<patcher::SessionResult> { return fail("no session"); };
    }
};

class NoLog final : public config::LogSink {
public:
    void write(config::LogLevel, std::string_view) override {}
};

struct Answer {
    std::mutex mutex;
    std::condition_variable told;
    int count = 0;
    bool ok = false;
    std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QuietShell shell;
    static NoCommandEnv env;
    static const config::LauncherContext context{
        .load_config = []() -> Result<config::PatcherConfig> { return fail("no configuration"); },
        .launcher_dir = []() -> Result<std::filesystem::path> { return fail("no launcher directory"); },
        .log = std::make_shared<NoLog>()};
    static lib::TaskPool pool(1);
    static const shell::CommandRouter router = [] {
        shell::CommandRouter r;
        lib::register_commands(r, shell, std::make_shared<lib::RuntimeState>(), pool, context, env);
        return r;
    }();
    const std::string_view text = fuzz::text_of(data, size);
    const std::size_t nl = text.find('\n');
    const std::string_view name = text.substr(0, nl);
    const std::string_view args = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    // Some commands answer from the task pool: their answer is waited for.
    auto answer = std::make_shared<Answer>();
    try {
        router.dispatch(name, args, shell::Reply([answer](bool success, std::string reply_text) {
            std::lock_guard lock(answer->mutex);
            ++answer->count;
            answer->ok = success;
            answer->text = std::move(reply_text);
            answer->told.notify_all();
        }));
    } catch (const Exited&) {
        return 0;
    }
    std::unique_lock lock(answer->mutex);
    answer->told.wait_for(lock, std::chrono::seconds(10), [&] { return answer->count > 0; });
    FUZZ_CHECK(answer->count == 1, "answered " + std::to_string(answer->count) + " times");
    if (!answer->ok && router.has(name) && answer->text.starts_with("invalid arguments")) {
        FUZZ_CHECK(answer->text.starts_with("invalid arguments for command `" + std::string(name) + "`: "),
                   answer->text);
        FUZZ_CHECK(answer->text.size() <= kMaxRefusal + name.size(), answer->text.substr(0, 200));
    }
    return 0;
}
