#include "tree_files.hpp"

#include "common/sha256.hpp"
#include "platform/file_util.hpp"
#include "platform/fs.hpp"

namespace kestrum::publish {

Path sig_path(const Path& document) {
    Path p = document;
    p += ".sig";
    return p;
}

// The JSON writer needs a parent directory, which a bare file name on the command line lacks.
Status write_document(const Path& target, std::string_view text) {
    return platform::write_json_text(target.has_parent_path() ? target : Path(".") / target, text);
}

Result<Digest> digest_file(const Path& path) {
    KS_TRY_ASSIGN(auto file, platform::File::open(path, platform::File::Mode::Read));
    Sha256 hasher;
    Digest d;
    std::string buf(kReadBlock, '\0');
    for (;;) {
        KS_TRY_ASSIGN(const std::size_t n, file.read(std::as_writable_bytes(std::span(buf))));
        if (n == 0) break;
        hasher.update(std::string_view(buf.data(), n));
        d.size += n;
    }
    d.sha256 = hasher.finish_hex();
    return d;
}

}  // namespace kestrum::publish
