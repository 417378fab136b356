// The page's commands as the router reads them: the first input line names a command, the rest is
// its argument object. Every call gets exactly one answer; a refusal names the command and stays
// short whatever the input; accepted arguments are written and read back the same.
#include <string>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "lib/command_args.hpp"
#include "shell/router.hpp"

namespace {

using namespace kestrum;

constexpr std::size_t kMaxRefusal = 400;

template <class Args>
void add(shell::CommandRouter& router, const std::string& name) {
    router.add<Args>(name, [](Args args, shell::Reply reply) {
        const std::string written = json::to_json(args);
        const auto again = json::from_json<Args>(written);
        FUZZ_CHECK(again && json::to_json(*again) == written, written);
        reply.ok("null");
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const shell::CommandRouter router = [] {
        shell::CommandRouter r;
        add<shell::NoArgs>(r, "get_status");
        add<lib::StartPatchArgs>(r, "start_patch");
        add<lib::LaunchGameArgs>(r, "launch_game");
        add<lib::OpenLinkArgs>(r, "open_link");
        add<lib::RequestCloseArgs>(r, "request_close");
        add<lib::WindowActionArgs>(r, "window_action");
        return r;
    }();
    const std::string_view text = fuzz::text_of(data, size);
    const std::size_t nl = text.find('\n');
    const std::string_view name = text.substr(0, nl);
    const std::string_view args = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    int answers = 0;
    bool ok = false;
    std::string answer;
    router.dispatch(name, args, shell::Reply([&](bool success, std::string reply_text) {
        ++answers;
        ok = success;
        answer = std::move(reply_text);
    }));
    FUZZ_CHECK(answers == 1, "answered " + std::to_string(answers) + " times");
    if (!ok && router.has(name)) {
        FUZZ_CHECK(answer.starts_with("invalid arguments for command `" + std::string(name) + "`: "), answer);
        FUZZ_CHECK(answer.size() <= kMaxRefusal + name.size(), answer.substr(0, 200));
    }
    return 0;
}
