#pragma once
// The folders that Windows' ransomware protection (Controlled folder access) guards by default:
// with it on, only the programs the player allowed may write inside them, and the system refuses
// every other write as plain access denied, with no code of its own to tell it apart.
#include <filesystem>
#include <optional>

namespace kestrum::platform {

// The guarded folder that holds `path` (or is it); nullopt when none does, and on systems without
// such a protection.
std::optional<std::filesystem::path> guarded_folder_of(const std::filesystem::path& path);

}  // namespace kestrum::platform
