#pragma once
// A directory being read, owned like every other handle of the platform layer.
#include <dirent.h>
#include <errno.h>

#include "platform/handle.hpp"

namespace kestrum::platform::linux_detail {

struct DirStreamTraits {
    using Native = DIR*;
    static DIR* invalid() { return nullptr; }
    static bool is_valid(DIR* dir) { return dir != nullptr; }
    static int close(DIR* dir) noexcept { return ::closedir(dir) == 0 ? 0 : errno; }
};
using DirStream = UniqueHandle<DirStreamTraits>;

}  // namespace kestrum::platform::linux_detail
