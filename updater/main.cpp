// swapling: replaces the launcher executable with a downloaded one and restarts it.
#include <chrono>
#include <string>
#include <vector>

#include "platform/system.hpp"
#include "updater/swapling.hpp"

int main(int argc, char** argv) {
    // Nobody reads the exit code: the launcher has already gone, so the log is the only report.
    try {
        const std::vector<std::string> args = kestrum::platform::program_arguments(argc, argv);
        (void)kestrum::updater::run(args, kestrum::updater::default_log_path(), std::chrono::seconds(60));
    } catch (...) {
    }
    return 0;
}
