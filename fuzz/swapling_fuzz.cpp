// swapling's command line, arguments joined by NUL: an accepted request has all four values, a
// current executable that is absolute or a bare name, and a replacement that is neither it nor its
// backup; written back as arguments it reads the same.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "updater/swapling.hpp"

namespace {

using namespace kestrum;
using Path = std::filesystem::path;

const Path kCwd = "/kestrum-fuzz/launcher";

Path normal(const Path& p) { return (p.is_absolute() ? p : kCwd / p).lexically_normal(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::text_of(data, size);
    std::vector<std::string> args;
    while (!text.empty()) {
        const auto [arg, rest] = fuzz::split_at_nul(text);
        args.emplace_back(arg);
        if (arg.size() == text.size()) break;
        text = rest;
        if (text.empty()) args.emplace_back();
    }
    const auto request = updater::parse_command_line(args, kCwd);
    if (!request) {
        FUZZ_CHECK(!request.error().message().empty(), "empty message");
        return 0;
    }
    FUZZ_CHECK(request->current.is_absolute() || !request->current.has_parent_path(), request->current.string());
    FUZZ_CHECK(normal(request->replacement) != normal(request->current), request->replacement.string());
    FUZZ_CHECK(normal(request->replacement) != normal(updater::backup_path(request->current)),
               request->replacement.string());

    const std::vector<std::string> written = {"--sha256", request->sha256, "--new", request->replacement.string(),
                                              "--current", request->current.string(), "--pid",
                                              std::to_string(request->pid)};
    const auto again = updater::parse_command_line(written, kCwd);
    FUZZ_CHECK(again && again->pid == request->pid && again->current == request->current &&
                   again->replacement == request->replacement && again->sha256 == request->sha256,
               "written back it reads otherwise");
    return 0;
}
