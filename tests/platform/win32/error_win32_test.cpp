// What the player reads for the refusals that security programs, cloud folders and Windows'
// ransomware protection cause: codes that wine never gives are checked through the mapping itself.
#include <windows.h>
#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "common/path_text.hpp"
#include "platform/error.hpp"
#include "platform/guarded_folders.hpp"
#include "platform/win32/win32_util.hpp"

namespace kestrum::platform {
namespace {

TEST(Errors, SecurityProgramsAndCloudFilesSayWhatHappened) {
    const std::string held = "another program holds the file open, likely a security program scanning it or the game "
                             "still running: ";
    const std::string threat = "a security program took the file for a threat and blocked or removed it: ";
    const std::string cloud = "the file is in a OneDrive (or other cloud) folder and its content could not be brought "
                              "down from the cloud (Files On-Demand): have OneDrive running and signed in, or choose "
                              "\"Always keep on this device\" for the game's folder, or install the game outside "
                              "OneDrive: ";
    const struct {
        int code;
        const std::string& cause;  // empty: the system's words alone
        ErrorKind kind;
    } cases[] = {
        {ERROR_SHARING_VIOLATION, held, ErrorKind::Other},
        {ERROR_LOCK_VIOLATION, held, ErrorKind::Other},
        {225, threat, ErrorKind::Other},  // ERROR_VIRUS_INFECTED
        {226, threat, ErrorKind::Other},  // ERROR_VIRUS_DELETED
        {362, cloud, ErrorKind::Other},   // the provider is not running
        {388, cloud, ErrorKind::Other},   // network unavailable
        {389, cloud, ErrorKind::Other},   // unsuccessful
        {395, cloud, ErrorKind::Other},   // access to the cloud file denied
        {398, cloud, ErrorKind::Other},   // canceled by the user
        {404, cloud, ErrorKind::Other},   // the provider ended
        // Neighbours of the cloud codes that concern other things, and the plain refusal, which
        // only the folder it happens in explains.
        {367, {}, ErrorKind::Other},  // ERROR_CHILD_PROCESS_BLOCKED
        {376, {}, ErrorKind::Other},  // ERROR_NOT_A_CLOUD_FILE
        {ERROR_ACCESS_DENIED, {}, ErrorKind::NotWritable},
        {ERROR_FILE_NOT_FOUND, {}, ErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        const Error e = os_error(c.code);
        const std::string suffix = " (os error " + std::to_string(c.code) + ")";
        EXPECT_TRUE(e.message().ends_with(suffix)) << e.message();
        EXPECT_EQ(e.kind(), c.kind) << e.message();
        if (c.cause.empty()) {
            EXPECT_EQ(e.message().find("security program"), std::string::npos) << e.message();
            EXPECT_EQ(e.message().find("OneDrive"), std::string::npos) << e.message();
        } else {
            EXPECT_TRUE(e.message().starts_with(c.cause)) << e.message();
            EXPECT_GT(e.message().size(), c.cause.size() + suffix.size()) << e.message();  // the system's text too
        }
    }
    // Still refused after every pause: a held file says so; a refusal stays a refusal.
    EXPECT_TRUE(win32::held_error(ERROR_SHARING_VIOLATION).message().starts_with(held));
    EXPECT_EQ(win32::held_error(ERROR_ACCESS_DENIED).message(), os_error(ERROR_ACCESS_DENIED).message());
    EXPECT_EQ(win32::held_error(ERROR_ACCESS_DENIED).kind(), ErrorKind::NotWritable);
}

std::wstring known_folder(const KNOWNFOLDERID& id) {
    wchar_t* found = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &found);
    std::wstring out = SUCCEEDED(hr) && found != nullptr ? found : L"";
    CoTaskMemFree(found);
    return out;
}

TEST(GuardedFolders, TheProfilesProtectedFoldersAndNothingBeside) {
    const std::wstring documents = known_folder(FOLDERID_Documents);
    const std::wstring pictures = known_folder(FOLDERID_Pictures);
    const std::wstring public_documents = known_folder(FOLDERID_PublicDocuments);
    const std::wstring local = known_folder(FOLDERID_LocalAppData);
    ASSERT_FALSE(documents.empty());
    ASSERT_FALSE(local.empty());
    std::wstring shouted = documents;
    CharUpperBuffW(shouted.data(), static_cast<DWORD>(shouted.size()));

    const struct {
        std::wstring path;
        std::wstring guarded;  // empty: none
    } cases[] = {
        {documents, documents},
        {documents + L"\\Kestrum\\client\\data", documents},
        {documents + L"\\Kestrum\\..\\Zo\u00eb-\u0218tefan", documents},
        {shouted + L"\\Kestrum", documents},  // names compare as the file system does
        {pictures + L"\\game", pictures},
        {public_documents + L"\\game", public_documents},
        {documents + L"Old\\game", {}},  // a name that only begins like it
        {local + L"\\Programs\\Kestrum", {}},
        {L"C:\\Games\\Kestrum", {}},
    };
    for (const auto& c : cases) {
        const auto got = guarded_folder_of(c.path);
        if (c.guarded.empty()) {
            EXPECT_FALSE(got) << path_to_utf8(c.path) << " in " << path_to_utf8(*got);
        } else {
            ASSERT_TRUE(got) << path_to_utf8(c.path);
            EXPECT_EQ(got->native(), c.guarded) << path_to_utf8(c.path);
        }
    }
}

}  // namespace
}  // namespace kestrum::platform
