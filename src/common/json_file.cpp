#include "common/json_file.hpp"

#include "common/text.hpp"
#include "platform/fs.hpp"

namespace kestrum {

Status write_json_text(const std::filesystem::path& target, std::string_view json) {
    const auto parent = target.parent_path();
    if (parent.empty()) return fail("JSON path has no parent");
    const auto name = target.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return fail("JSON path has no file name");
    KS_TRY(platform::create_directory_tree(parent));

    auto tmp = target;
    tmp += ".tmp";
    KS_TRY_ASSIGN(auto file, platform::File::open(tmp, platform::File::Mode::Truncate));
    KS_TRY(file.write_all(json));
    // Without this flush a power cut could leave an empty file renamed over good data.
    KS_TRY(file.flush());
    KS_TRY(file.close());
    return platform::replace_file(tmp, target);
}

}  // namespace kestrum
