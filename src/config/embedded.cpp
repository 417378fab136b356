// The document compiled into the program, apart from the rules: the build's own check of a
// document links the rules before there is a document to embed.
#include "config/config.hpp"

extern const unsigned char kestrum_patcher_config[];
extern const std::size_t kestrum_patcher_config_size;

namespace kestrum::config {

std::string_view embedded_config_text() {
    return {reinterpret_cast<const char*>(kestrum_patcher_config), kestrum_patcher_config_size};
}

Result<PatcherConfig> load_config() { return load_config_text(embedded_config_text()); }

}  // namespace kestrum::config
