// Windows command lines: any text splits without failing, and the arguments it gives (and each
// input line taken as one argument) are quoted into a command line that splits back to them.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kestrum::platform::build_parameters;
    using kestrum::platform::split_windows_command_line;
    const std::string_view text = kestrum::fuzz::text_of(data, size);
    const std::vector<std::string> split = split_windows_command_line(text);
    FUZZ_CHECK(split_windows_command_line(build_parameters(split)) == split, build_parameters(split));

    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t nl = std::min(text.find('\n', at), text.size());
        lines.emplace_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    FUZZ_CHECK(split_windows_command_line(build_parameters(lines)) == lines, build_parameters(lines));
    return 0;
}
