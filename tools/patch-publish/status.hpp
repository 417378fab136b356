#pragma once
// The server status and news of a patch tree, written and signed without hand-editing JSON.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "core/ed25519.hpp"
#include "status/status.hpp"

namespace kestrum::publish {

struct StatusOptions {
    std::string state{};  // "online", "maintenance", "offline" or empty
    std::string message_ro{};
    std::string message_en{};
    // One item each: "date|title ro|title en|url" (the url may be empty).
    std::vector<std::string> news{};
};

// The document as the launcher will show it; refuses what the launcher would drop, cut or never
// open, so that a publisher learns it now rather than from a player.
Result<status::ServerStatus> make_status(const StatusOptions& options);

// Writes status.json and its signature into an existing patch tree.
Status publish_status(const std::filesystem::path& tree, const status::ServerStatus& status, std::uint64_t created,
                      const core::SecretKey& key);

}  // namespace kestrum::publish
