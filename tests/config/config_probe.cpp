// Prints what the build embedded, so a test can build with another configuration and compare.
#include <cstdio>

#include "common/sha256.hpp"
#include "config/config.hpp"

int main() {
    const auto config = kestrum::config::load_config();
    if (!config) {
        std::printf("invalid: %s\n", config.error().chain().c_str());
        return 1;
    }
    std::printf("%s\n%s\n%llu\n", kestrum::sha256_hex(kestrum::config::embedded_config_text()).c_str(),
                config->server_name.c_str(), static_cast<unsigned long long>(config->download_concurrency));
    return 0;
}
