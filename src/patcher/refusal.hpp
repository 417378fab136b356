#pragma once
// Writes that Windows' ransomware protection (Controlled folder access) refuses: the system says
// only "access denied", so the session tells the player what refused it and what to do, when the
// folder it wrote in is one that protection guards.
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace kestrum::patcher {

// `error` (a refusal to write, ErrorKind::NotWritable) with the cause and the remedy in front of
// it, for a session that wrote in `written`, inside the guarded folder `guarded`; `launcher` is the
// program the player allows (empty: "the launcher"). Any other error comes back unchanged.
Error explain_guarded_refusal(Error error, const std::filesystem::path& written, const std::filesystem::path& guarded,
                              std::string_view launcher);

}  // namespace kestrum::patcher
