#pragma once
// How the platform layer fails: every function of the seam reports the operating system's own
// error, made by the implementation from the system's code in one place, and adds no context of
// its own; the caller says what it was doing ("cannot stage a.bin: ..."). A missing file or
// directory is ErrorKind::NotFound, so that no caller reads a message to find out.
#include "common/error.hpp"

namespace kestrum::platform {

// The system's error for one of its codes (errno on Linux): its text followed by the code,
// "No such file or directory (os error 2)". Where the system's text would leave a player guessing
// (a file another program holds, a security program's verdict, a cloud file that could not come
// down), what it means comes first.
Error os_error(int code);

// The system's error for a path that does not exist, for callers that find a file missing by
// other means than a failed call.
Error not_found_error();

}  // namespace kestrum::platform
