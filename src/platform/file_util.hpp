#pragma once
// File routines built on the file-system seam alone, the same on every platform: the file hashing
// that both programs share, and the one way the launcher writes its own JSON files.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kestrum::platform {

// Streams a file through one 1 MiB buffer; returns its digest as 64 lower-case digits.
// Failure to open: "cannot open {path}", to read: "cannot read {path}", caused by the operating
// system's error.
Result<std::string> hash_file(const std::filesystem::path& path);

// A download written and checked moments ago that is gone, for the callers that find it missing:
// nothing of the program removes one, and security programs do that to a new file they distrust.
Error vanished_error(const std::filesystem::path& file);

// Writes compact JSON text to `target` through a sibling "{target}.tmp": the parent directories
// are created, the temporary file is written and flushed to disk, then renamed over the target.
// A failed write leaves the previous target intact. A failed rename is "cannot replace {target}",
// caused by the operating system's error; other failures are the operating system's.
Status write_json_text(const std::filesystem::path& target, std::string_view json);

template <class T>
Status write_json_file(const std::filesystem::path& target, const T& value) {
    return write_json_text(target, json::to_json(value));
}

}  // namespace kestrum::platform
