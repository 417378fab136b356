// The Windows implementation of the file-system seam: which reparse points are links, names
// beyond ASCII and beyond 260 characters, files other programs hold, read-only files, private
// files and junctions.
#include <windows.h>
#include <aclapi.h>
#include <gtest/gtest.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "common/path_text.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "platform/win32/win32_util.hpp"
#include "support/os.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;

// Exercises the Windows file calls on real files in temporary directories, and checks the link
// test, the path prefixing and the error texts with tables of inputs. Tests that need content put
// it down with write and read it back with content_of, so both helpers go through the calls under
// test. Several operations are tried both by full path and through an open Directory. Holder plays
// the other program that keeps a file open. A failed assertion in write ends only write, and the
// calling test goes on from there.
void write(const Path& path, std::string_view content) {
    auto file = File::open(path, File::Mode::Truncate);
    ASSERT_TRUE(file) << file.error().chain();
    ASSERT_TRUE(file->write_all(content));
}

// A failed read comes back as its error chain in angle brackets, so the comparison in the test
// fails and prints the reason.
std::string content_of(const Path& path) {
    auto text = read_file(path, 1 << 20);
    return text ? *text : "<" + text.error().chain() + ">";
}

// Windows marks name surrogates with bit 0x20000000 of the tag: 0xA000000C and 0xA0000003 have it,
// while 0x9000001A, 0x80000013 and 0x8000001B do not. Reparse points without the bit do not stand
// for another name, so taking them for links would refuse ordinary cloud or deduplicated files.
TEST(Reparse, OnlyNameSurrogatesAreLinks) {
    const struct {
        const char* what;
        DWORD attributes;
        DWORD tag;
        bool link;
    } cases[] = {
        {"symbolic link", FILE_ATTRIBUTE_REPARSE_POINT, 0xA000000C, true},
        {"directory symbolic link", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 0xA000000C, true},
        {"junction", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 0xA0000003, true},
        {"cloud placeholder", FILE_ATTRIBUTE_REPARSE_POINT, 0x9000001A, false},
        {"cloud directory", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 0x9000001A, false},
        {"deduplicated file", FILE_ATTRIBUTE_REPARSE_POINT, 0x80000013, false},
        {"app-execution alias", FILE_ATTRIBUTE_REPARSE_POINT, 0x8000001B, false},
        // Find data keeps a leftover value where the tag goes when there is no reparse point.
        {"link tag without the reparse attribute", FILE_ATTRIBUTE_ARCHIVE, 0xA000000C, false},
        {"plain directory", FILE_ATTRIBUTE_DIRECTORY, 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(win32::is_link(c.attributes, c.tag), c.link) << c.what;
}

TEST(LongPath, AbsoluteResolvedAndPrefixed) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"C:\\a\\..\\b", L"\\\\?\\C:\\b"},
        {L"C:/a/./b/", L"\\\\?\\C:\\a\\b"},
        {L"C:\\", L"\\\\?\\C:\\"},
        {L"\\\\server\\share\\d\\", L"\\\\?\\UNC\\server\\share\\d"},
        {L"\\\\?\\C:\\x\\..\\y", L"\\\\?\\C:\\x\\..\\y"},  // already literal: left alone
    };
    for (const auto& [given, expected] : cases) {
        auto got = win32::long_path(given);
        ASSERT_TRUE(got) << got.error().chain();
        EXPECT_EQ(*got, expected) << path_to_utf8(given);
    }
    auto relative = win32::long_path(L"rel");
    ASSERT_TRUE(relative);
    EXPECT_EQ(*relative, L"\\\\?\\" + (*current_directory() / L"rel").native());
    // The explicit length of 3 keeps the NUL inside the string. A Windows call would stop reading
    // there and act on "a", so the path must be refused.
    EXPECT_FALSE(win32::long_path(std::wstring(L"a\0b", 3)));
}

TEST(Errors, SystemTextOnOneLineWithTheCode) {
    const struct {
        int code;
        ErrorKind kind;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},
        {ERROR_PATH_NOT_FOUND, ErrorKind::NotFound},
        {ERROR_ACCESS_DENIED, ErrorKind::NotWritable},
        {ERROR_WRITE_PROTECT, ErrorKind::NotWritable},
        {ERROR_DIR_NOT_EMPTY, ErrorKind::Other},
    };
    for (const auto& c : cases) {
        const Error e = os_error(c.code);
        const std::string suffix = " (os error " + std::to_string(c.code) + ")";
        EXPECT_TRUE(e.message().ends_with(suffix)) << e.message();
        EXPECT_GT(e.message().size(), suffix.size() + 2) << e.message();  // the system's text is there
        // Windows' message texts usually end with a full stop and a line break. Both must be gone
        // before the code is appended, so that the message stays one line.
        EXPECT_EQ(e.message().find_first_of("\r\n"), std::string::npos) << e.message();
        EXPECT_FALSE(e.message().ends_with("." + suffix)) << e.message();
        EXPECT_EQ(e.kind(), c.kind) << e.message();
    }
    // A native status reads as the Win32 code it stands for.
    const Error missing = win32::nt_error(static_cast<NTSTATUS>(0xC0000034L));
    EXPECT_EQ(missing.message(), os_error(ERROR_FILE_NOT_FOUND).message());
    EXPECT_EQ(missing.kind(), ErrorKind::NotFound);
}

TEST(Names, BeyondAsciiComeBackAsTheSameUtf8) {
    test::TempDir tmp;
    // The last name is an "e" followed by a combining accent. It must come back as those same
    // bytes, so composing it into a single character anywhere on the way would fail the
    // comparison.
    const std::vector<std::string> names = {"Über", "Привет мир.txt", "漢字テスト", "e\xCC\x81-decomposed"};
    auto root = Directory::open(tmp.path());
    ASSERT_TRUE(root) << root.error().chain();
    for (const auto& name : names) write(tmp.path() / path_from_utf8(name), name);
    // The same through an open directory, one level down.
    auto sub = root->open_below(path_from_utf8("Ordner-äöü"), Create::Yes);
    ASSERT_TRUE(sub) << sub.error().chain();
    auto inner = File::open(*sub, path_from_utf8("Ünïcödé.bin"), File::Mode::Truncate);
    ASSERT_TRUE(inner) << inner.error().chain();
    ASSERT_TRUE(inner->write_all("inner"));
    // Windows may bring the size in a directory entry up to date only when the handle is closed,
    // and the listing below is expected to show 5 bytes.
    ASSERT_TRUE(inner->close());

    auto listed = list_directory(tmp.path());
    ASSERT_TRUE(listed) << listed.error().chain();
    std::vector<std::string> got;
    for (const auto& e : *listed) got.push_back(e.name);
    std::vector<std::string> expected = names;
    expected.push_back("Ordner-äöü");
    // Both sides are sorted so that the comparison does not depend on the order in which the
    // listing gives the names.
    std::ranges::sort(got);
    std::ranges::sort(expected);
    EXPECT_EQ(got, expected);

    for (const auto& name : names) {
        EXPECT_EQ(content_of(tmp.path() / path_from_utf8(name)), name);
        EXPECT_TRUE(root->info(path_from_utf8(name))->is_regular()) << name;
    }
    auto below = list_directory(tmp.path() / path_from_utf8("Ordner-äöü"));
    ASSERT_TRUE(below && below->size() == 1u);
    EXPECT_EQ(below->front().name, "Ünïcödé.bin");
    EXPECT_EQ(below->front().info.size, 5u);
}

TEST(LongPaths, WrittenReadListedRenamedAndRemoved) {
    test::TempDir tmp;
    Path deep = tmp.path();
    // Five names of 60 characters and their separators add 305 characters to the temporary path.
    // The whole is past the classic limit of 260, while each name stays below the 255 that a
    // single component may have.
    for (int i = 0; i < 5; ++i) deep /= std::wstring(60, static_cast<wchar_t>(L'a' + i));
    ASSERT_GT(deep.native().size(), 300u);

    ASSERT_TRUE(create_directory_tree(deep));
    ASSERT_TRUE(create_directory_tree(deep));  // existing is fine
    write(deep / L"f.txt", "long");
    EXPECT_EQ(content_of(deep / L"f.txt"), "long");
    EXPECT_TRUE(file_info(deep / L"f.txt", Follow::No)->is_regular());

    auto listed = list_directory(deep);
    ASSERT_TRUE(listed) << listed.error().chain();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, "f.txt");

    ASSERT_TRUE(replace_file(deep / L"f.txt", deep / L"g.txt"));
    {
        // The handles live only in this block, so neither directory is still held open by the test
        // when the tree is removed. The names given to dir and deeper are short and relative, but
        // the places they lead to are beyond 260 characters.
        auto dir = Directory::open(deep);
        ASSERT_TRUE(dir) << dir.error().chain();
        auto deeper = dir->open_below(std::wstring(60, L'z'), Create::Yes);
        ASSERT_TRUE(deeper) << deeper.error().chain();
        ASSERT_TRUE(dir->rename(L"g.txt", *deeper, L"h.txt"));
        EXPECT_EQ(content_of(deep / std::wstring(60, L'z') / L"h.txt"), "long");
        ASSERT_TRUE(platform::copy_file(deep / std::wstring(60, L'z') / L"h.txt", deep / L"copy.txt"));
        EXPECT_EQ(content_of(deep / L"copy.txt"), "long");
        ASSERT_TRUE(platform::remove_file(deep / L"copy.txt"));
        ASSERT_TRUE(deeper->remove_file(L"h.txt"));
        EXPECT_FALSE(deeper->info(L"h.txt")->exists);
    }

    write(deep / L"left.txt", "x");
    // Removal starts at the first of the five nested directories, so remove_tree must build the
    // long paths below it by itself and get rid of left.txt at the bottom.
    const Path top = tmp.path() / std::wstring(60, L'a');
    const Status removed = remove_tree(top);
    ASSERT_TRUE(removed) << removed.error().chain();
    EXPECT_FALSE(file_info(top, Follow::No)->exists);
}

// Windows by default refuses to delete or replace a file that has the read-only attribute, whereas
// on Linux the permissions of the directory decide. These cases hold the Windows calls to the
// Linux result.
TEST(ReadOnlyFiles, ReplacedAndRemovedAsOnLinux) {
    test::TempDir tmp;
    auto dir = Directory::open(tmp.path());
    ASSERT_TRUE(dir);
    const auto read_only = [&](const wchar_t* name) {
        write(tmp.path() / name, "old");
        ASSERT_TRUE(SetFileAttributesW((tmp.path() / name).c_str(), FILE_ATTRIBUTE_READONLY));
    };
    const struct {
        const char* what;
        std::function<Status()> run;
    } cases[] = {
        {"replace_file onto it", [&] { write(tmp.path() / L"n1", "new"); return replace_file(tmp.path() / L"n1", tmp.path() / L"r1"); }},
        {"rename onto it", [&] { write(tmp.path() / L"n2", "new"); return dir->rename(L"n2", *dir, L"r2"); }},
        {"remove_file", [&] { return remove_file(tmp.path() / L"r3"); }},
        {"remove in a directory", [&] { return dir->remove_file(L"r4"); }},
    };
    // Each case has its own file, r1 to r4, because the operation replaces or removes it. They are
    // made before the loop so that the time measured does not include it.
    for (const wchar_t* name : {L"r1", L"r2", L"r3", L"r4"}) read_only(name);
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const Status done = c.run();
        EXPECT_TRUE(done) << c.what << ": " << done.error().chain();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << c.what;  // no waiting for a holder
    }
    EXPECT_EQ(content_of(tmp.path() / L"r1"), "new");
    EXPECT_EQ(content_of(tmp.path() / L"r2"), "new");
    EXPECT_FALSE(file_info(tmp.path() / L"r3", Follow::No)->exists);
    EXPECT_FALSE(file_info(tmp.path() / L"r4", Follow::No)->exists);

    read_only(L"tree-file");
    ASSERT_TRUE(create_directory_tree(tmp.path() / L"tree"));
    // The read-only file is moved into the tree, so remove_tree meets one below the directory it
    // is given and not just as a direct target.
    ASSERT_TRUE(replace_file(tmp.path() / L"tree-file", tmp.path() / L"tree/f"));
    EXPECT_TRUE(remove_tree(tmp.path() / L"tree"));
    EXPECT_FALSE(file_info(tmp.path() / L"tree", Follow::No)->exists);
}

// Opens a file without FILE_SHARE_DELETE, as a virus scanner might, and lets go of it from
// another thread after a while.
class Holder {
public:
    // The thread captures this, so the object must stay where it was built. The std::thread member
    // rules out copies, and the declared destructor keeps a move from being generated.
    Holder(const Path& path, std::chrono::milliseconds hold)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr)),
          release_([this, hold] {
              std::this_thread::sleep_for(hold);
              CloseHandle(handle_);
          }) {}
    // Blocks until the hold time is over and the handle is closed, so once a Holder has gone out
    // of scope the file is free again.
    ~Holder() { release_.join(); }
    // Tells whether the open succeeded, not whether the file is still held: handle_ keeps its
    // value after the thread has closed it.
    bool holding() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    // Must stay declared before release_: members are initialised in this order, and the thread
    // reads handle_ as soon as its sleep is over.
    HANDLE handle_;
    std::thread release_;
};

// Without FILE_SHARE_DELETE on the holder's handle, Windows refuses to rename, replace or delete
// the file. A call can therefore succeed here only by trying again until the 300 ms hold has
// ended.
TEST(HeldFiles, WaitedForBrieflyThenReportedAsHeld) {
    test::TempDir tmp;
    auto dir = Directory::open(tmp.path());
    ASSERT_TRUE(dir);
    const struct {
        const char* what;
        std::function<Status()> run;
        bool gone;  // the held name no longer exists afterwards
    } cases[] = {
        {"replace_file from it", [&] { return replace_file(tmp.path() / L"held", tmp.path() / L"moved"); }, true},
        {"replace_file onto it", [&] { write(tmp.path() / L"new", "new"); return replace_file(tmp.path() / L"new", tmp.path() / L"held"); }, false},
        {"rename in a directory", [&] { return dir->rename(L"held", *dir, L"m"); }, true},
        {"remove_file", [&] { return remove_file(tmp.path() / L"held"); }, true},
        {"remove in a directory", [&] { return dir->remove_file(L"held"); }, true},
    };
    for (const auto& c : cases) {
        write(tmp.path() / L"held", "held");
        const auto started = std::chrono::steady_clock::now();
        Status done;
        {
            // The end of the block joins the holder's thread, so the file is free before its
            // existence is checked and before the next case writes it again.
            const Holder holder(tmp.path() / L"held", 300ms);
            ASSERT_TRUE(holder.holding()) << c.what;
            done = c.run();
        }
        EXPECT_TRUE(done) << c.what << ": " << done.error().chain();
        EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << c.what;  // it had to wait
        // Replacing onto held leaves the name in place, now for the file moved there. The other
        // cases take the name away.
        EXPECT_EQ(file_info(tmp.path() / L"held", Follow::No)->exists, !c.gone) << c.what;
    }

    write(tmp.path() / L"held", "held");
    Status refused;
    {
        // The hold must outlast all the waiting replace_file does. If that waiting were made
        // longer than 2.5 s, the call would succeed and the assertion below would fail.
        const Holder holder(tmp.path() / L"held", 2500ms);
        refused = replace_file(tmp.path() / L"held", tmp.path() / L"moved");
    }
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("another program holds the file open, likely a security program "
                                                      "scanning it or the game still running: "))
        << refused.error().message();
    EXPECT_EQ(content_of(tmp.path() / L"held"), "held");
}

TEST(OpenFiles, ReadAtOffsetsAndRemovedWhileOpen) {
    test::TempDir tmp;
    write(tmp.path() / L"f", "0123456789");
    auto file = File::open(tmp.path() / L"f", File::Mode::Read);
    ASSERT_TRUE(file);
    std::string three(3, '\0');
    ASSERT_TRUE(file->read_exact_at(2, std::as_writable_bytes(std::span(three))));
    EXPECT_EQ(three, "234");
    // The file has 10 bytes and each read wants 3: at 8 only two are left, and 10 is exactly the
    // end. An offset of 1 << 33 cut to 32 bits would become 0 and wrongly read "012".
    for (const std::uint64_t past : {8ULL, 10ULL, 1ULL << 33}) {
        auto short_read = file->read_exact_at(past, std::as_writable_bytes(std::span(three)));
        ASSERT_FALSE(short_read) << past;
        EXPECT_EQ(short_read.error().message(), "unexpected end of file") << past;
    }
    // Every file is opened sharing deletion, so a reader does not keep the name from going.
    ASSERT_TRUE(replace_file(tmp.path() / L"f", tmp.path() / L"g"));
    ASSERT_TRUE(remove_file(tmp.path() / L"g"));
    // The name is gone, but the data stays until the last handle is closed, so the open reader
    // still gets its bytes.
    ASSERT_TRUE(file->read_exact_at(0, std::as_writable_bytes(std::span(three))));
    EXPECT_EQ(three, "012");
}

TEST(PrivateFile, OnlyTheCurrentUserIsGrantedAccess) {
    test::TempDir tmp;
    const Path path = tmp.path() / L"secret.json";
    ASSERT_TRUE(create_private_file(path, "{\"key\":1}"));
    EXPECT_EQ(content_of(path), "{\"key\":1}");
    // A second creation must fail and leave the first content alone, so an existing file is
    // neither overwritten nor taken over with whatever access it already grants.
    EXPECT_FALSE(create_private_file(path, "other"));
    EXPECT_EQ(content_of(path), "{\"key\":1}");
    // The skip comes after the content checks, so those still run under wine.
    if (win32::running_under_wine()) GTEST_SKIP() << "wine does not keep a file's security descriptor";

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherited entries would widen the access";

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // GetTokenInformation writes a TOKEN_USER with the SID it points to behind it. The 64 elements
    // give 512 bytes aligned for the pointer, and the vector must outlive me, which points into
    // it.
    std::vector<std::uint64_t> user(64);
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size() * 8), &size));
    CloseHandle(token);
    const PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

    // A null DACL grants everyone full access, so it has to be ruled out before the entries are
    // counted.
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
    // The SID is stored inside the entry itself, beginning at SidStart, so the address of that
    // field serves as the SID.
    EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart), me));
    // dacl and the entry point into this one allocation, so it is freed only after the last check
    // on them.
    LocalFree(descriptor);
}

TEST(Junctions, RefusedOnTheWayAndRemovedAsThemselves) {
    if (win32::running_under_wine()) GTEST_SKIP() << "wine has no junctions";
    test::TempDir tmp, outside;
    write(outside.path() / L"keep.txt", "keep");
    ASSERT_TRUE(create_directory_tree(tmp.path() / L"a"));
    ASSERT_TRUE(test::make_junction(outside.path(), tmp.path() / L"a/j")) << GetLastError();

    auto root = Directory::open(tmp.path());
    ASSERT_TRUE(root);
    // The junction is tried both as the last name and as a step on the way. With Create::Yes,
    // following it would make x in the outside directory, which the check after the loops looks
    // for.
    for (const wchar_t* rel : {L"a/j", L"a/j/x"}) {
        for (Create create : {Create::No, Create::Yes}) {
            auto d = root->open_below(rel, create);
            ASSERT_FALSE(d) << path_to_utf8(rel);
            EXPECT_EQ(d.error().kind(), ErrorKind::Link) << path_to_utf8(rel);
        }
    }
    EXPECT_FALSE(file_info(outside.path() / L"x", Follow::No)->exists);
    EXPECT_EQ(Directory::open(tmp.path() / L"a/j").error().kind(), ErrorKind::Link);
    EXPECT_TRUE(root->open_below(L"a", Create::No)->info(L"j")->link);
    // Follow::No describes the junction itself, and Follow::Yes the directory it leads to.
    EXPECT_TRUE(file_info(tmp.path() / L"a/j", Follow::No)->link);
    EXPECT_TRUE(file_info(tmp.path() / L"a/j", Follow::Yes)->is_directory());
    EXPECT_EQ(File::open(tmp.path() / L"a/j", File::Mode::Truncate).error().kind(), ErrorKind::Link);
    auto listed = list_directory(tmp.path() / L"a");
    ASSERT_TRUE(listed && listed->size() == 1u);
    EXPECT_TRUE(listed->front().info.link);

    // remove_tree must delete the junction as an entry of its own and not go through it, or
    // keep.txt in the outside directory would be lost.
    ASSERT_TRUE(remove_tree(tmp.path() / L"a"));
    EXPECT_FALSE(file_info(tmp.path() / L"a", Follow::No)->exists);
    EXPECT_EQ(content_of(outside.path() / L"keep.txt"), "keep");
}

}  // namespace
}  // namespace kestrum::platform
