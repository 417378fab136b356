#pragma once
// What the launcher and swapling agree on besides swapling's command line.
#include <string_view>

namespace kestrum {

// When swapling cannot put a new launcher in place, it starts the old one again and leaves word
// of it beside the downloaded file ("{download}.failed"): the new launcher's SHA-256 on the first
// line, then swapling's error. The old launcher reads it, reports the failure and removes it,
// instead of downloading the same update again at once.
inline constexpr std::string_view kUpdateFailedSuffix = ".failed";

}  // namespace kestrum
