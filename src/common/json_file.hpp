#pragma once
// The only way the launcher writes its own JSON files (state, trust, journal).
#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kestrum {

// Writes compact JSON text to `target` through a sibling "{target}.tmp": the parent directories
// are created, the temporary file is written and flushed to disk, then renamed over the target.
// A failed write leaves the previous target intact.
Status write_json_text(const std::filesystem::path& target, std::string_view json);

template <class T>
Status write_json_file(const std::filesystem::path& target, const T& value) {
    return write_json_text(target, json::to_json(value));
}

}  // namespace kestrum
