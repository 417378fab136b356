/*
 * Answers that no folder is guarded, whatever path is asked.
 */
#include "platform/guarded_folders.hpp"

namespace kestrum::platform {

std::optional<std::filesystem::path> guarded_folder_of(const std::filesystem::path&) { return std::nullopt; }

}  // namespace kestrum::platform
