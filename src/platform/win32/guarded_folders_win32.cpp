#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/guarded_folders.hpp"
#include "win32_util.hpp"

namespace kestrum::platform {

namespace {

// Whether `path` is `folder` or below it, both in their long form; names compare as the file
// system does, without regard to case.
bool inside(const std::wstring& path, const std::wstring& folder) {
    if (folder.empty() || path.size() < folder.size()) return false;
    if (CompareStringOrdinal(path.data(), static_cast<int>(folder.size()), folder.data(),
                             static_cast<int>(folder.size()), TRUE) != CSTR_EQUAL) {
        return false;
    }
    return path.size() == folder.size() || path[folder.size()] == L'\\' || folder.back() == L'\\';
}

}  // namespace

std::optional<std::filesystem::path> guarded_folder_of(const std::filesystem::path& path) {
    // The folders guarded by default, the user's and those every user shares.
    static const KNOWNFOLDERID* const kGuarded[] = {
        &FOLDERID_Documents,       &FOLDERID_Pictures,       &FOLDERID_Videos,      &FOLDERID_Music,
        &FOLDERID_Desktop,         &FOLDERID_Favorites,      &FOLDERID_PublicDocuments, &FOLDERID_PublicPictures,
        &FOLDERID_PublicVideos,    &FOLDERID_PublicMusic,    &FOLDERID_PublicDesktop,
    };
    const auto full = win32::long_path(path);
    if (!full) return std::nullopt;
    for (const KNOWNFOLDERID* id : kGuarded) {
        wchar_t* found = nullptr;
        const HRESULT hr = SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, nullptr, &found);
        const std::filesystem::path folder = SUCCEEDED(hr) && found != nullptr ? found : L"";
        CoTaskMemFree(found);
        if (folder.empty()) continue;
        const auto folder_full = win32::long_path(folder);
        if (folder_full && inside(*full, *folder_full)) return folder;
    }
    return std::nullopt;
}

}  // namespace kestrum::platform
