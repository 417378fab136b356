#pragma once
// Text at the Windows calls, which take UTF-16: the one conversion that every Windows part of the
// program shares (the platform's implementation and the Windows shell). Declared on Windows only,
// where the platform's implementation defines it.
#ifdef _WIN32
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestrum::platform {

// Strict: text that is not valid UTF-8 (or UTF-16) is an error rather than being silently changed
// into another name.
Result<std::wstring> wide_from_utf8(std::string_view text);
Result<std::string> utf8_from_wide(std::wstring_view text);
// For text that is only shown or sent on: an invalid sequence becomes U+FFFD.
std::wstring wide_lossy(std::string_view text);
std::string utf8_lossy(std::wstring_view text);

}  // namespace kestrum::platform
#endif
