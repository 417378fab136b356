#pragma once
// The patch tree's files as every part of the tool handles them: signature paths, document writes,
// and size with digest from one read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "publish.hpp"

namespace kestrum::publish {

inline constexpr std::size_t kReadBlock = 1024 * 1024;

// "{document}.sig"
Path sig_path(const Path& document);

// Writes a document through the launcher's JSON writer.
Status write_document(const Path& target, std::string_view text);

struct Digest {
    std::uint64_t size = 0;
    std::string sha256;
};

// Size and digest from one read, so that they always describe the same content.
Result<Digest> digest_file(const Path& path);

}  // namespace kestrum::publish
