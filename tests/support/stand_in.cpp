// A stand-in for the launcher in the self-update hand-over. Started with no arguments, as swapling
// starts the new launcher, it writes started.txt ("<working directory> <argument count>") and
// new-started: "waited" when the old launcher had already ended (old-ended exists), else "raced".
// With --sleep-then-end it is the old launcher: it runs for a second, then writes old-ended.
// With --run-for SECONDS it is a game that keeps running that long.
// Every file goes to its working directory.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "common/path_text.hpp"
#include "platform/system.hpp"

namespace {

bool write(const char* name, const std::string& text) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrum;
    const auto args = platform::program_arguments(argc, argv);
    if (args.size() == 2 && args[0] == "--run-for") {
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(args[1])));
        return 0;
    }
    if (args.size() == 1 && args[0] == "--sleep-then-end") {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return write("old-ended", "gone\n") ? 0 : 1;
    }
    const bool waited = std::filesystem::exists("old-ended");
    const auto cwd = platform::current_directory().value_or(std::filesystem::path());
    const bool ok = write("new-started", waited ? "waited\n" : "raced\n") &&
                    write("started.txt", path_to_utf8(cwd) + " " + std::to_string(args.size()) + "\n");
    return ok ? 0 : 1;
}
