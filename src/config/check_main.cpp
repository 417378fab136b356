// kestrum-config-check: the build runs it on the configuration document before embedding it, so
// that a document the launcher would refuse, or a misspelt key it would ignore, stops the build
// instead of reaching a player.
//   kestrum-config-check FILE
// Exit status: 0 when the launcher would take the document as it is, 1 otherwise.
#include <cstdio>

#include "common/path_text.hpp"
#include "config/config.hpp"
#include "platform/fs.hpp"

int main(int argc, char** argv) {
    using namespace kestrum;
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrum-config-check FILE\n");
        return 1;
    }
    // Far larger than any configuration; the bound only keeps a wrong path from being read whole.
    constexpr std::uint64_t kMaxConfigBytes = 1024 * 1024;
    auto text = platform::read_file(path_from_utf8(argv[1]), kMaxConfigBytes);
    Status checked = text ? config::check_config_document(*text) : Status(std::unexpected(std::move(text).error()));
    if (!checked) {
        std::fprintf(stderr, "error: %s: %s\n", argv[1], checked.error().chain().c_str());
        return 1;
    }
    return 0;
}
