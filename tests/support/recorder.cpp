// A program that records how it was started: its own path, its working directory and each
// argument go to launch-<pid>.txt in its working directory, and launch-<pid>.done marks the record
// complete. Tests copy it under the names the code they test starts.
#include <fstream>
#include <string>

#include "common/path_text.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
    using namespace kestrum;
    std::string record = "exe=" + path_to_utf8(platform::current_exe().value_or(std::filesystem::path())) + "\n";
    record += "cwd=" + path_to_utf8(platform::current_directory().value_or(std::filesystem::path())) + "\n";
    for (const auto& arg : platform::program_arguments(argc, argv)) record += "arg=[" + arg + "]\n";

    const std::string name = "launch-" + std::to_string(platform::current_pid());
    {
        std::ofstream out(name + ".txt", std::ios::binary | std::ios::trunc);
        out << record;
        if (!out.flush()) return 1;
    }
    std::ofstream done(name + ".done", std::ios::binary | std::ios::trunc);
    return done ? 0 : 1;
}
