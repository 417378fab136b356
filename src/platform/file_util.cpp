#include "platform/file_util.hpp"

#include <memory>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"
#include "common/path_text.hpp"

namespace kestrum::platform {

Result<std::string> hash_file(const std::filesystem::path& path) {
    auto file = File::open(path, File::Mode::Read);
    if (!file) return fail("cannot open " + path_to_utf8(path), file.error());
    constexpr std::size_t kBufferSize = 1024 * 1024;
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kBufferSize);
    Sha256 hasher;
    for (;;) {
        auto n = file->read(std::span(buffer.get(), kBufferSize));
        if (!n) return fail("cannot read " + path_to_utf8(path), n.error());
        if (*n == 0) break;
        hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.get()), *n));
    }
    return hasher.finish_hex();
}

Error vanished_error(const std::filesystem::path& file) {
    return Error("the downloaded file " + path_to_utf8(file) +
                 " disappeared right after it was written, likely removed or quarantined by a security program: "
                 "restore it from that program's quarantine, or exclude the game's folder from its scans");
}

Status write_json_text(const std::filesystem::path& target, std::string_view json) {
    const auto parent = target.parent_path();
    // A bare "a.json" is refused here, while "dir/" passes and fails the name check below.
    if (parent.empty()) return fail("JSON path has no parent");
    const auto name = path_to_utf8(target.filename());
    if (name.empty() || name == "." || name == ".." || !path_is_text(target.filename())) {
        return fail("JSON path has no file name");
    }
    KS_TRY(create_directory_tree(parent));

    auto tmp = target;
    // Appending keeps the extension, "a.json" to "a.json.tmp", and the same directory. A leftover
    // from a failed call is truncated on open.
    tmp += ".tmp";
    KS_TRY_ASSIGN(auto file, File::open(tmp, File::Mode::Truncate));
    KS_TRY(file.write_all(json));
    // Without this flush a power cut could leave an empty file renamed over good data.
    KS_TRY(file.flush());
    // Closed explicitly so that an error here stops the rename.
    KS_TRY(file.close());
    if (auto st = replace_file(tmp, target); !st) {
        return fail("cannot replace " + path_to_utf8(target), std::move(st).error());
    }
    return {};
}

}  // namespace kestrum::platform
