#include "patcher/refusal.hpp"

#include <string>

#include "common/path_text.hpp"

namespace kestrum::patcher {

Error explain_guarded_refusal(Error error, const std::filesystem::path& written, const std::filesystem::path& guarded,
                              std::string_view launcher) {
    if (error.kind() != ErrorKind::NotWritable) return error;
    const std::string program = launcher.empty() ? std::string("the launcher") : std::string(launcher);
    return std::move(error).context(
        "Windows refused to let the launcher write in " + path_to_utf8(written) + ": it is inside " +
        path_to_utf8(guarded) +
        ", a folder that Windows Security's ransomware protection (Controlled folder access) guards. Allow " +
        program +
        " in Windows Security > Virus & threat protection > Ransomware protection > Allow an app through "
        "Controlled folder access, or install the game in a folder outside the protected ones (Documents, "
        "Pictures, Videos, Music, Desktop)");
}

}  // namespace kestrum::patcher
