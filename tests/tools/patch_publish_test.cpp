// patch-publish: keys, signatures and patch trees, checked with the launcher's own code and a real
// patch session against the published tree.
#include "publish.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#ifdef _WIN32
#include <windows.h>
// Its DeleteFile macro would turn the manifest's core::DeleteFile, already declared above, into
// a name that does not exist.
#undef DeleteFile
#else
#include <sys/stat.h>

#include <cerrno>
#endif

#include "common/hex.hpp"
#include "common/path_text.hpp"
#include "patcher/session.hpp"
#include "patcher/session_env_support.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "support/captured_log.hpp"
#include "support/os.hpp"
#include "support/program_headers.hpp"
#include "support/publisher.hpp"
#include "support/random.hpp"

namespace kestrum::publish {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// The system's code for reading a directory as a file.
#ifdef _WIN32
constexpr int kIsDirectory = ERROR_ACCESS_DENIED;
#else
constexpr int kIsDirectory = EISDIR;
#endif

// Every regular file below a directory, by '/'-joined relative path.
Tree read_tree(const fs::path& root) {
    Tree out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // generic_string() joins names with '/' on every system and the map keeps them sorted, so
        // two trees can be compared with ==. Directories make no entry, so an empty one goes
        // unnoticed.
        if (e.is_regular_file()) out[e.path().lexically_relative(root).generic_string()] = test::read_file(e.path());
    }
    return out;
}

// Adds and overwrites, but removes nothing. A test that goes from one release to the next
// therefore clears the directory first, or files dropped from the tree would stay.
void write_tree(const fs::path& root, const Tree& files) {
    for (const auto& [name, content] : files) test::write_file(root / name, content);
}

std::vector<std::string> siblings_named_tmp(const fs::path& dir) {
    std::vector<std::string> out;
    // Looks at one level only, so the caller passes the parent of the output directory: the tree
    // served1/patch is checked through served1. The directory must exist, because the iterator
    // throws otherwise.
    for (const auto& e : fs::directory_iterator(dir)) {
        if (path_to_utf8(e.path().filename()).find(".tmp-") != std::string::npos) out.push_back(path_to_utf8(e.path()));
    }
    return out;
}

TEST(PlatformFiles, CopiesListsAndCreatesPrivateFilesWithoutClobbering) {
    test::TempDir dir;
    const std::string big = test::pseudo_random_text(1, 200'000);  // more than one copy buffer
    test::write_file(dir / "src", big);
    test::write_file(dir / "taken", "keep me");
    ASSERT_TRUE(platform::copy_file(dir / "src", dir / "copy"));
    EXPECT_EQ(test::read_file(dir / "copy"), big);
    // `taken` exists, so both the copy and the private file must be refused. The read below shows
    // that neither call truncated it before failing.
    EXPECT_FALSE(platform::copy_file(dir / "src", dir / "taken"));
    EXPECT_FALSE(platform::create_private_file(dir / "taken", "x"));
    EXPECT_EQ(test::read_file(dir / "taken"), "keep me");
    EXPECT_FALSE(platform::copy_file(dir / "missing", dir / "copy2"));
    // A failed copy must not leave a destination behind, which a caller could take for a finished
    // file.
    EXPECT_FALSE(fs::exists(dir / "copy2"));

    fs::create_directory(dir / "sub");
    auto entries = platform::list_directory(dir.path());
    ASSERT_TRUE(entries);
    std::map<std::string, platform::FileInfo> by_name;
    for (const auto& e : *entries) by_name[e.name] = e.info;
    EXPECT_EQ(by_name.size(), 4u);  // src, taken, copy, sub; never "." or ".."
    EXPECT_TRUE(by_name.at("copy").is_regular());
    EXPECT_EQ(by_name.at("copy").size, big.size());
    EXPECT_TRUE(by_name.at("sub").is_directory());
    EXPECT_FALSE(platform::list_directory(dir / "src"));
}

TEST(PlatformFiles, ListsALinkAsItself) {
    test::TempDir dir;
    fs::create_directory(dir / "sub");
    KS_LINK_OR_SKIP(dir / "sub", dir / "link");
    auto entries = platform::list_directory(dir.path());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    // One expectation for both entries: "link" must have the flag set and "sub" must not. A
    // listing that followed the link would describe its target and report the flag unset.
    for (const auto& e : *entries) EXPECT_EQ(e.info.link, e.name == "link") << e.name;
}

// Gives each test a fresh signing key and a set of build options. The order of the members
// matters: `key_file` is a path below `dir`, keygen() writes that file and returns the public key,
// and only then can load_secret_key() read it. Moving `key` above `public_key` would load a file
// that does not exist yet.
class PatchPublish : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path client = dir / "client";
    fs::path key_file = dir / "signing.key";
    std::string public_key = *keygen(key_file);
    core::SecretKey key = *load_secret_key(key_file);

    // Several entries matter to later checks. big.bin, at 1,000,000 bytes, is the only one above
    // the 500,000-byte threshold in options(), so a build makes one chunk list. The .ogg name has
    // spaces and percent signs, which exercise the escaping. user.cfg goes on the ignore list of
    // PublishedTree, and settings.cfg is the file that later releases drop.
    const Tree release1 = {
        {"game.exe", "game binary v1"},
        {"data/textures/stone.pak", std::string(70'000, 's')},
        {"data/Sound Files/live %41 100%.ogg", "la la la"},
        {"data/big.bin", test::pseudo_random_text(7, 1'000'000)},
        {"data/user.cfg", "defaults"},
        {"settings.cfg", "volume=3"},
    };

    BuildOptions options(const fs::path& out, std::uint64_t created = 1000) {
        BuildOptions o;
        o.client_dir = client;
        o.out_dir = out;
        // A fixed time makes builds repeatable and lets a test order its releases, as a build is
        // refused unless its time is later than that of its previous tree.
        o.created = created;
        o.chunked_min_bytes = 500'000;
        // Minimum, average and maximum chunk size. 65536 is the smallest minimum that a build
        // accepts; the refusal text in SameInputAndTimeGiveTheSameBytesAndTreesAreNeverMixed
        // spells out the range.
        o.chunker = {64 * 1024, 64 * 1024, 256 * 1024};
        return o;
    }
};

TEST_F(PatchPublish, KeygenWritesAnOwnerOnlySeedAndNeverOverwrites) {
#ifndef _WIN32
    // On Windows the private file's owner-only security descriptor is the platform tests' concern.
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well as the permission bits, so the comparison
    // fails on any bit beyond owner read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
    const std::string text = test::read_file(key_file);
    ASSERT_EQ(text.size(), 65u);
    EXPECT_EQ(text.back(), '\n');
    // The first character that is not a lowercase hexadecimal digit is at index 64, the newline,
    // so all 64 before it are digits.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
    // 64 digits decode to the 32 bytes that the fixed-size span needs. Deriving the public key
    // again from them shows that the file and the key that keygen() returned belong together.
    const auto seed = *hex_decode(std::string_view(text).substr(0, 64));
    const auto from_file = core::SecretKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    EXPECT_EQ(hex_encode(from_file.public_key().bytes), public_key);

#ifndef _WIN32
    // The mode is exact even under a permissive umask.
    const mode_t old_mask = ::umask(0);
    // With the mask at zero the system takes nothing away from the requested mode, so 0600 has to
    // be asked for outright. The mask belongs to the whole process and is put back right after.
    ASSERT_TRUE(keygen(dir / "second.key"));
    ::umask(old_mask);
    ASSERT_EQ(::stat((dir / "second.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif

    auto again = keygen(key_file);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(), "refusing to overwrite existing secret key " + path_to_utf8(key_file));
    EXPECT_EQ(test::read_file(key_file), text);

    // A damaged key file is refused without quoting it.
    test::write_file(dir / "bad.key", "s3cr3t-" + text.substr(0, 57));
    // The file has the right length, 7 + 57 = 64 characters, and fails only on what the characters
    // are. Comparing the whole message below shows that none of its text is repeated.
    auto bad = load_secret_key(dir / "bad.key");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), "secret key " + path_to_utf8(dir / "bad.key") + " does not hold 64 hexadecimal digits");
}

TEST_F(PatchPublish, SignedDocumentVerifiesOnlyUnchangedAndForItsKind) {
    const fs::path doc = dir / "status.json";
    test::write_file(doc, R"({"online":true})");
    // The signature is stored apart from the document, so the cases below can rewrite the document
    // and leave the signature as it was.
    ASSERT_TRUE(sign_file(doc, "status", 1234, key));
    auto ok = verify_file(public_key, "status", doc);
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(*ok, 1234u);

    const std::string other_key = hex_encode(core::generate_secret_key().public_key().bytes);
    const struct {
        const char* what;
        std::string key;
        std::string kind;
        std::string content;
        std::string error;
    } cases[] = {
        {"other kind", public_key, "files", R"({"online":true})", "signature was made for 'status', not 'files'"},
        {"changed", public_key, "status", R"({"online":false})",
         "status does not match its signature (content changed after signing)"},
        {"other key", other_key, "status", R"({"online":true})", "invalid ed25519 signature for status"},
        {"bad key", "abc", "status", R"({"online":true})", "manifestPublicKey is not hex"},
    };
    for (const auto& c : cases) {
        // Each case writes its own content, so none inherits a change from the one before. In
        // "other kind", "other key" and "bad key" the content is the signed one, which leaves the
        // kind or the key as the only difference.
        test::write_file(doc, c.content);
        auto r = verify_file(c.key, c.kind, doc);
        ASSERT_FALSE(r) << c.what;
        // Only the start is compared, as the chain may go on with causes below the first one.
        EXPECT_TRUE(r.error().chain().starts_with(c.error)) << c.what << ": " << r.error().chain();
    }
}

TEST_F(PatchPublish, RefusesALauncherThatIsNotAProgramOfThisSystem) {
    test::write_file(client / "game.exe", "game");
    const fs::path exe = dir / "bin/Kestrum.exe";
    const std::string kind(platform::kOwnProgramKind.name);
    for (const auto& c : test::not_a_launcher_cases()) {
        test::write_file(exe, c.bytes);
        // launcher_kind is left alone here, and the message expected below names this system's
        // kind: the default is to check for the system that runs the build.
        BuildOptions o = options(dir / "out");
        o.launcher = exe;
        o.launcher_version = "1.1.0";
        auto r = build_tree(o, key);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().chain(),
                  "launcher executable " + path_to_utf8(exe) + " is not a " + kind + " program: " + c.refusal)
            << c.what;
        // Refused before anything is written.
        EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
        EXPECT_TRUE(siblings_named_tmp(dir.path()).empty()) << c.what;
    }
}

// A publisher on one system publishes the launcher its players run on another: the check follows
// the system named for the launcher, and only a Windows launcher is asked for its signature.
TEST_F(PatchPublish, ALauncherIsCheckedForTheSystemItIsPublishedFor) {
    test::write_file(client / "game.exe", "game");
    const fs::path exe = dir / "bin/Kestrum.exe";
    struct Case {
        platform::ProgramKind kind;
        std::string bytes;
        bool accepted, unsigned_warning;
    };
    const Case cases[] = {
        {platform::kWindowsX64, test::pe_file(), true, true},
        {platform::kLinuxX64, test::elf_file(), true, false},
        {platform::kWindowsX64, test::elf_file(), false, false},
        {platform::kLinuxX64, test::pe_file(), false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind.name) + " case " + std::to_string(n));
        test::write_file(exe, c.bytes);
        // Every case gets its own output directory, because an accepted build fills it and a build
        // refuses a directory that is not empty. `n` goes up here, after the trace above has used
        // it.
        BuildOptions o = options(dir / ("out" + std::to_string(n++)));
        o.launcher = exe;
        o.launcher_version = "1.1.0";
        o.launcher_kind = c.kind;
        auto r = build_tree(o, key);
        ASSERT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error().chain());
        if (r) {
            EXPECT_EQ(r->launcher_unsigned, c.unsigned_warning);
        } else {
            // The message names the kind asked for in the options, not the system that runs the
            // test.
            EXPECT_TRUE(r.error().chain().starts_with("launcher executable " + path_to_utf8(exe) + " is not a " +
                                                      std::string(c.kind.name) + " program: "))
                << r.error().chain();
        }
    }
}

// Adds a patch server and a launcher directory, so that a built tree can be installed by a real
// session. `launcher` lasts for the whole test: the first patch_from() installs into it, and later
// calls start from the files and the state that the session before left there.
class PublishedTree : public PatchPublish {
protected:
    test::PatchServer server;
    test::TempDir launcher;
    fs::path launcher_exe = dir / "bin/Kestrum.exe";
    const std::string launcher_bytes = test::own_program_file("launcher 1.0.0");
    std::shared_ptr<transfer::HttpClient> http = test::loopback_client();
    test::CapturedLog session_log;

    PublishedTree() {
        write_tree(client, release1);
        test::write_file(launcher_exe, launcher_bytes);
        test::write_file(dir / "status-doc.json", R"({"players":12})");
    }

    BuildOptions release_options(const fs::path& out, std::uint64_t created = 1000) {
        BuildOptions o = options(out, created);
        o.launcher = launcher_exe;
        o.launcher_version = "1.0.0";
        // The file is still published and installed; being on the list adds it to files_ignore in
        // patcher.json. The program refuses --ignore without a launcher, as the last test shows.
        o.ignore = {"data/user.cfg"};
        o.status = dir / "status-doc.json";
        return o;
    }

    Result<patcher::SessionResult> patch_from(const fs::path& served_root) {
        // The tree lies in patch/ below the served root, so callers build into served1/patch and
        // pass served1.
        server.serve_directory(served_root);
        config::PatcherConfig c = test::Publisher(server).config();
        // The publisher is made only for its ready configuration. Its key is replaced by the one
        // that signs these trees, as the session would refuse their manifest under another key.
        c.manifest_public_key = public_key;
        // The same threshold as in options(), so session and build agree that big.bin has a chunk
        // list and the other files have none.
        c.chunked_min_bytes = 500'000;
        patcher::SessionOptions o;
        o.launcher_exe_name = "kestrum.exe";
        o.running = selfupdate::RunningLauncher{launcher / "Kestrum.exe", 1};
        // The session asks whether the game is running. The answer is fixed to no, so that
        // processes on the test machine cannot affect the outcome.
        struct NoGameRunning final : test::QuietSessionEnv {
            Result<bool> is_client_running(const fs::path&) override { return false; }
        } env;
        return patcher::run_patch_session([](const core::PatchProgress&) {}, c, launcher.path(), http, session_log, o,
                                          env);
    }
};

TEST_F(PublishedTree, BuildVerifiesAndInstallsTheClientByteForByte) {
    const fs::path tree = dir / "served1/patch";
    auto built = build_tree(release_options(tree), key);
    ASSERT_TRUE(built) << built.error().chain();
    EXPECT_EQ(built->files, release1.size());
    EXPECT_EQ(built->chunk_lists, 1u);
    // No previous tree was given, so there is nothing to compare with and no delete list, neither
    // in the result nor on disk.
    EXPECT_FALSE(built->deletes);

    const Tree published = read_tree(tree);
    // Each '%' in a name is written as %25 in the manifest, so "%41" becomes "%2541". Left as it
    // is, it could be decoded to "A" and point to another file. In the tree and in the client the
    // name stays unescaped.
    EXPECT_NE(published.at("files.json").find(R"("fileName":"data/Sound Files/live %2541 100%25.ogg")"),
              std::string::npos);
    EXPECT_EQ(published.at("files/data/Sound Files/live %41 100%.ogg"), "la la la");
    // A chunk list is named after the SHA-256 of the whole file it describes, not after its path.
    EXPECT_TRUE(published.contains("chunks/" + sha256_hex(release1.at("data/big.bin")) + ".json"));
    EXPECT_EQ(published.at("patcher/1.0.0/Kestrum.exe"), launcher_bytes);
    EXPECT_EQ(published.at("patcher.json"),
              R"({"current_version":"1.0.0","filename":"Kestrum.exe","files_ignore":["data/user.cfg"],"sha256":")" +
                  sha256_hex(launcher_bytes) + R"(","size":)" + std::to_string(launcher_bytes.size()) + "}");
    EXPECT_EQ(published.at("status.json"), R"({"players":12})");
    EXPECT_FALSE(published.contains("files_delete.json"));
    EXPECT_TRUE(siblings_named_tmp(dir / "served1").empty());

    auto verified = verify_tree(public_key, tree);
    ASSERT_TRUE(verified) << verified.error().chain();
    // 14 + 70000 + 8 + 1000000 + 8 + 8 = 1070038: the ignored file counts, the launcher and the
    // status do not.
    EXPECT_EQ(describe(*verified),
              "OK: 6 files (1070038 bytes), 1 chunk lists, launcher 1.0.0, status, signed at 1000");

    auto session = patch_from(dir / "served1");
    ASSERT_TRUE(session) << session.error().chain();
    // The published launcher is 1.0.0 and so is the configured one, so no self-update ends the
    // session before the client is installed.
    EXPECT_FALSE(session->exit_for_update);
    EXPECT_EQ(read_tree(launcher / "client"), release1);
}

TEST_F(PublishedTree, NextReleaseDeletesRemovedFilesAndUpdatesLargeFilesByChunks) {
    ASSERT_TRUE(build_tree(release_options(dir / "served1/patch"), key));
    ASSERT_TRUE(patch_from(dir / "served1"));

    Tree release2 = release1;
    release2.erase("settings.cfg");
    // Five bytes change and the size stays at 1,000,000, so chunks away from offset 600,000 keep
    // their content and can be reused.
    release2["data/big.bin"].replace(600'000, 5, "12345");
    release2["data/new.txt"] = "new";
    // Clearing drops settings.cfg. It also cuts the hard links that the built tree shares with the
    // client: writing to a linked file in place would change release 1 as well.
    fs::remove_all(client);
    write_tree(client, release2);

    // The launcher accepts an equal time, but a new release must be signed later.
    for (const std::uint64_t stale : {999u, 1000u}) {
        BuildOptions o = release_options(dir / "served2/patch", stale);
        o.previous = dir / "served1/patch";
        auto refused = build_tree(o, key);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().chain(), "created " + std::to_string(stale) +
                                               " must be later than the previous tree's files.json, signed at 1000");
        EXPECT_FALSE(fs::exists(dir / "served2"));
    }

    // Without a time given, a release follows the one before even when published within its second
    // (here: one signed far ahead of the clock).
    BuildOptions unset = release_options(dir / "served-later/patch", 4'000'000'000);
    ASSERT_TRUE(build_tree(unset, key));
    unset = release_options(dir / "served-next/patch");
    unset.created.reset();
    unset.previous = dir / "served-later/patch";
    auto following = build_tree(unset, key);
    ASSERT_TRUE(following) << following.error().chain();
    // One more than the previous 4,000,000,000, since the clock is still behind that time.
    EXPECT_EQ(following->created, 4'000'000'001u);

    BuildOptions o = release_options(dir / "served2/patch", 2000);
    o.previous = dir / "served1/patch";
    auto built = build_tree(o, key);
    ASSERT_TRUE(built) << built.error().chain();
    EXPECT_EQ(built->deletes, 1u);
    // settings.cfg is the one name in the previous tree that the client no longer has; new and
    // changed files do not count.
    EXPECT_EQ(test::read_file(dir / "served2/patch/files_delete.json"), R"([{"fileName":"settings.cfg"}])");
    auto verified = verify_tree(public_key, dir / "served2/patch");
    ASSERT_TRUE(verified) << verified.error().chain();
    EXPECT_EQ(verified->deletes, 1u);

    auto session = patch_from(dir / "served2");
    ASSERT_TRUE(session) << session.error().chain();
    EXPECT_EQ(read_tree(launcher / "client"), release2);
    const std::string log = session_log.text();
    // The installed bytes would look the same after a full download. Only the log line shows that
    // old chunks were reused.
    EXPECT_NE(log.find("chunked update data/big.bin: reused "), std::string::npos) << log;

    // Nothing removed this time, but earlier deletes carry on: a client that skips release 2
    // must still lose what release 2 deleted.
    BuildOptions same = release_options(dir / "served3/patch", 3000);
    same.previous = dir / "served2/patch";
    ASSERT_TRUE(build_tree(same, key));
    // served2 no longer publishes settings.cfg, so comparing the file lists alone would find
    // nothing. The name can come only from served2's own delete list.
    EXPECT_EQ(test::read_file(dir / "served3/patch/files_delete.json"), R"([{"fileName":"settings.cfg"}])");

    // A previous delete list that cannot be read is not taken for none.
    const fs::path unreadable = dir / "served3/patch" / "files_delete.json";
    fs::remove(unreadable);
    // A directory with the list's name makes the read fail with an error other than "not found".
    // An absent list is normal, as a first release has none, but an unreadable one must stop the
    // build, or its deletes would be lost.
    fs::create_directory(unreadable);
    BuildOptions next = release_options(dir / "served4/patch", 4000);
    next.previous = dir / "served3/patch";
    auto refused = build_tree(next, key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "cannot use the previous tree " + path_to_utf8(dir / "served3/patch") +
                                           ": cannot read " + path_to_utf8(unreadable) + ": " +
                                           platform::os_error(kIsDirectory).message());
}

TEST_F(PublishedTree, TheStatusGoesOnIntoTheNextReleaseUnlessReplacedOrDropped) {
    ASSERT_TRUE(build_tree(release_options(dir / "r1"), key));
    const std::string status1 = test::read_file(dir / "r1/status.json");

    // options() and not release_options(), because the latter gives a status of its own and
    // nothing would be carried.
    BuildOptions carried = options(dir / "r2", 2000);
    carried.previous = dir / "r1";
    auto r2 = build_tree(carried, key);
    ASSERT_TRUE(r2) << r2.error().chain();
    EXPECT_EQ(r2->status, StatusSource::Carried);
    EXPECT_EQ(test::read_file(dir / "r2/status.json"), status1);
    // Signed with the new tree, as every document of it.
    EXPECT_EQ(*verify_file(public_key, "status", dir / "r2/status.json"), 2000u);
    ASSERT_TRUE(verify_tree(public_key, dir / "r2")->status);

    test::write_file(dir / "status-2.json", R"({"state":"maintenance"})");
    BuildOptions replaced = options(dir / "r3", 3000);
    replaced.previous = dir / "r2";
    replaced.status = dir / "status-2.json";
    // A status given in the options wins over the one in the previous tree.
    EXPECT_EQ(build_tree(replaced, key)->status, StatusSource::Given);
    EXPECT_EQ(test::read_file(dir / "r3/status.json"), R"({"state":"maintenance"})");

    BuildOptions dropped = options(dir / "r4", 4000);
    dropped.previous = dir / "r3";
    dropped.carry_status = false;
    EXPECT_EQ(build_tree(dropped, key)->status, StatusSource::None);
    EXPECT_FALSE(fs::exists(dir / "r4/status.json"));
    EXPECT_FALSE(fs::exists(dir / "r4/status.json.sig"));
    // Nothing to carry from a tree without one.
    BuildOptions none = options(dir / "r5", 5000);
    none.previous = dir / "r4";
    EXPECT_EQ(build_tree(none, key)->status, StatusSource::None);

    // A previous status that is not JSON stops the release rather than reaching the launchers.
    test::write_file(dir / "r5/status.json", "{");
    BuildOptions broken = options(dir / "r6", 6000);
    broken.previous = dir / "r5";
    auto refused = build_tree(broken, key);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().chain().starts_with(path_to_utf8(dir / "r5" / "status.json") + " is not valid JSON"))
        << refused.error().chain();
    EXPECT_FALSE(fs::exists(dir / "r6"));
}

TEST_F(PublishedTree, ABadReleaseIsUndoneByTheOlderContentSignedLater) {
    ASSERT_TRUE(build_tree(release_options(dir / "served1/patch"), key));
    ASSERT_TRUE(patch_from(dir / "served1"));

    // The bad release: a changed, a new and a removed file.
    Tree bad = release1;
    // One change of each kind, so undoing the release takes an overwrite, a deletion and a
    // restored file.
    bad["game.exe"] = "broken game";
    bad["data/bad.bin"] = "should never have shipped";
    bad.erase("settings.cfg");
    fs::remove_all(client);
    write_tree(client, bad);
    BuildOptions bad_options = release_options(dir / "served2/patch", 2000);
    bad_options.previous = dir / "served1/patch";
    ASSERT_TRUE(build_tree(bad_options, key));
    ASSERT_TRUE(patch_from(dir / "served2"));
    ASSERT_EQ(read_tree(launcher / "client"), bad);

    // Serving the older tree again is what the launcher refuses.
    auto switched_back = patch_from(dir / "served1");
    ASSERT_FALSE(switched_back);
    EXPECT_NE(switched_back.error().chain().find("refusing a possible rollback"), std::string::npos);

    // `from` is the older content to bring back and `previous` the release being served now. The
    // new tree gets the content of the first but a time later than the second: 3000 against 2000.
    // The chunk settings repeat those of options().
    RepublishOptions undo{.from = dir / "served1/patch", .previous = dir / "served2/patch", .out_dir = dir / "served3/patch",
                          .created = 3000, .chunked_min_bytes = 500'000, .chunker = {64 * 1024, 64 * 1024, 256 * 1024}};
    // The wrong way round, too early, or from a tree whose content changed: refused, nothing written.
    RepublishOptions swapped = undo;
    std::swap(swapped.from, swapped.previous);
    RepublishOptions early = undo;
    // Equal to the time of `previous`, which is not enough: the new time has to be strictly later.
    early.created = 2000;
    const std::pair<RepublishOptions, std::string> refused[] = {
        {swapped, path_to_utf8(dir / "served2/patch") + " (signed at 2000) is not older than " +
                      path_to_utf8(dir / "served1/patch") + " (signed at 1000)"},
        {early, "cannot republish " + path_to_utf8(dir / "served1/patch") +
                    ": created 2000 must be later than the previous tree's files.json, signed at 2000"},
    };
    for (const auto& [o, message] : refused) {
        auto r = republish_tree(o, key);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().chain().starts_with(message)) << r.error().chain();
        EXPECT_FALSE(fs::exists(dir / "served3"));
    }
    const fs::path stone = dir / "served1/patch/files/data/textures/stone.pak";
    // The length is still 70,000 bytes, so the size gives nothing away and only the hash does. The
    // right content is written back below, as the successful run needs this tree whole.
    test::write_file(stone, std::string(70'000, 'x'));
    auto corrupt = republish_tree(undo, key);
    ASSERT_FALSE(corrupt);
    EXPECT_TRUE(corrupt.error().chain().starts_with("cannot republish " + path_to_utf8(dir / "served1/patch") + ": "))
        << corrupt.error().chain();
    test::write_file(stone, release1.at("data/textures/stone.pak"));

    auto undone = republish_tree(undo, key);
    ASSERT_TRUE(undone) << undone.error().chain();
    EXPECT_EQ(undone->from_created, 1000u);
    EXPECT_EQ(undone->previous_created, 2000u);
    EXPECT_EQ(undone->launcher_version, "1.0.0");
    // The status comes from the release being replaced and not from the older tree; the program's
    // output in ProgramExitStatusesAndOutput names that source.
    EXPECT_EQ(undone->build.status, StatusSource::Carried);
    // data/bad.bin is the only file of the bad release that the older content lacks. settings.cfg
    // was on the bad release's delete list, but it comes back and so must not be listed, or one
    // release would both publish and delete it.
    EXPECT_EQ(test::read_file(dir / "served3/patch/files_delete.json"), R"([{"fileName":"data/bad.bin"}])");
    EXPECT_EQ(test::read_file(dir / "served3/patch/patcher.json"), test::read_file(dir / "served1/patch/patcher.json"));
    ASSERT_TRUE(verify_tree(public_key, dir / "served3/patch"));

    // The launcher at the bad release takes it and is back at the older content, byte for byte.
    auto session = patch_from(dir / "served3");
    ASSERT_TRUE(session) << session.error().chain();
    EXPECT_EQ(read_tree(launcher / "client"), release1);
}

TEST_F(PatchPublish, RefusesClientsTheLauncherWouldRefuse) {
    const struct {
        const char* what;
        std::function<void()> make;
        bool with_launcher;
        std::string error;
    } cases[] = {
        {"log at the top", [&] { test::write_file(client / "patcher.log", "x"); }, false,
         "manifest targets a protected patcher path: patcher.log"},
        {"internal storage", [&] { test::write_file(client / ".patcher/state.json", "x"); }, false,
         "manifest targets a protected patcher path: .patcher/state.json"},
        {"launcher executable", [&] { test::write_file(client / "KESTRUM.exe", "x"); }, true,
         "manifest targets a protected patcher path: KESTRUM.exe"},
#ifndef _WIN32
        // Names that only a publisher on Linux can have: Windows keeps none of them.
        {"case-insensitive duplicate",
         [&] {
             // The paths differ in case only. The message names the later one in byte order,
             // "data/A.txt", since 'D' sorts before 'd'.
             test::write_file(client / "Data/a.txt", "1");
             test::write_file(client / "data/A.txt", "2");
         },
         false, "manifest contains duplicate path: data/A.txt"},
        {"duplicate beyond ASCII case",
         [&] {
             // The two names begin with the same letter in upper and lower case, written in UTF-8,
             // so folding ASCII letters alone would let both through.
             test::write_file(client / "\xC3\x84rger.dat", "1");
             test::write_file(client / "\xC3\xA4rger.dat", "2");
         },
         false, "manifest contains duplicate path: \xC3\xA4rger.dat"},
        {"the console's name", [&] { test::write_file(client / "data/CONOUT$", "x"); }, false,
         "path contains a reserved Windows name: data/CONOUT$"},
        {"Windows character", [&] { test::write_file(client / "a:b.txt", "x"); }, false,
         "path contains invalid Windows characters: a:b.txt"},
        {"trailing dot", [&] { test::write_file(client / "data/name.", "x"); }, false,
         "path contains a Windows-normalized suffix: data/name."},
        {"backslash in a name", [&] { test::write_file(client / "a\\b.txt", "x"); }, false,
         "the launcher would read client file a\\b.txt as a/b.txt"},
#endif
    };
    for (const auto& c : cases) {
        // Every case starts from a client with one good file and then adds its own, so the refusal
        // can be put down to that addition. `make` runs here and not while the table is built, or
        // this clearing would wipe its files.
        fs::remove_all(client);
        test::write_file(client / "game.exe", "game");
        c.make();
        BuildOptions o = options(dir / "out");
        if (c.with_launcher) {
            // The protected name comes from the launcher's own file name, Kestrum.exe, and the
            // client's KESTRUM.exe matches it regardless of case. That case therefore needs a
            // launcher, and the others do not.
            test::write_file(dir / "bin/Kestrum.exe", test::own_program_file());
            o.launcher = dir / "bin/Kestrum.exe";
            o.launcher_version = "1.0.0";
        }
        auto r = build_tree(o, key);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().chain(), "the launcher would refuse the client: " + c.error) << c.what;
        EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
        EXPECT_TRUE(siblings_named_tmp(dir.path()).empty()) << c.what;
    }
}

TEST_F(PatchPublish, RefusesALinkInTheClient) {
    test::write_file(client / "game.exe", "game");
    test::write_file(dir / "elsewhere.txt", "x");
    fs::create_directories(client / "data");
    // The link points to an ordinary readable file outside the client, so following it would
    // succeed and publish something that is not part of the client.
    KS_LINK_OR_SKIP(dir / "elsewhere.txt", client / "data" / "link.txt");
    auto linked = build_tree(options(dir / "out"), key);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().chain(),
              "refusing to follow a symbolic link or junction: " + path_to_utf8(client / "data" / "link.txt"));
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(PatchPublish, SameInputAndTimeGiveTheSameBytesAndTreesAreNeverMixed) {
    write_tree(client, release1);
    fs::create_directories(dir / "a");  // an empty directory is taken over
    ASSERT_TRUE(build_tree(options(dir / "a"), key));
    // The trailing slash leaves the path's last component empty. The tree must still land in `b`,
    // as the comparison below checks.
    ASSERT_TRUE(build_tree(options(dir / "b/"), key));
    const Tree a = read_tree(dir / "a");
    EXPECT_EQ(a, read_tree(dir / "b"));
    EXPECT_EQ(a.size(), release1.size() + 3);  // the files, files.json and its signature, one chunk list

    auto again = build_tree(options(dir / "a"), key);
    ASSERT_FALSE(again);
    EXPECT_EQ(
        again.error().chain(),
        path_to_utf8(dir / "a") + " already exists and is not an empty directory; publish each release into a new one");
    // A tree inside the client would become part of what the next build publishes.
    auto inside = build_tree(options(client / "tree"), key);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().chain(), "the patch tree must not be inside the client directory");
    EXPECT_EQ(read_tree(dir / "a"), a);

    // Chunk sizes the launcher would refuse are refused before anything is read or written.
    auto small = options(dir / "c");
    // 16 * 1024 = 16384 is below the required 65536. The average and the maximum are in range, so
    // the minimum alone causes the refusal.
    small.chunker = {16 * 1024, 64 * 1024, 256 * 1024};
    auto refused = build_tree(small, key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(),
              "chunk list parameters min 16384, avg 65536, max 262144 are refused by the launcher (it needs 65536 <= "
              "min <= avg <= max <= 16777216)");
    EXPECT_FALSE(fs::exists(dir / "c"));
}

TEST_F(PublishedTree, VerifyTreeFindsTheFirstProblem) {
    const fs::path built = dir / "built";
    ASSERT_TRUE(build_tree(release_options(built), key));
    const std::string big_list = "chunks/" + sha256_hex(release1.at("data/big.bin")) + ".json";
    const std::string other_key = hex_encode(core::generate_secret_key().public_key().bytes);

    const struct {
        const char* what;
        std::function<void(const fs::path&)> tamper;
        // Empty stands for the fixture's own public key, which the loop fills in.
        std::string key;
        std::string error;
    } cases[] = {
        {"same-size change", [](const fs::path& t) { test::write_file(t / "files/settings.cfg", "volume=9"); }, "",
         "files/settings.cfg does not match its published SHA-256"},
        {"truncated", [](const fs::path& t) { test::write_file(t / "files/game.exe", "game"); }, "",
         "files/game.exe has 4 bytes, but 14 are published"},
        {"missing", [](const fs::path& t) { fs::remove(t / "files/data/user.cfg"); }, "",
         "files/data/user.cfg is missing or not a regular file"},
        {"unlisted", [](const fs::path& t) { test::write_file(t / "files/extra.txt", "x"); }, "",
         "files/extra.txt is not listed in files.json"},
        {"unsigned", [](const fs::path& t) { fs::remove(t / "files.json.sig"); }, "",
         "files.json is not signed (files.json.sig is missing)"},
        {"edited manifest",
         [](const fs::path& t) { test::write_file(t / "files.json", test::read_file(t / "files.json") + " "); }, "",
         "files.json was refused: files does not match its signature (content changed after signing)"},
        {"other key", [](const fs::path&) {}, other_key, "files.json was refused: invalid ed25519 signature for files"},
        {"chunk list of another cut",
         [&](const fs::path& t) {
             std::string list = test::read_file(t / big_list);
             const auto at = list.find("],[");  // the first chunk's digest ends just before
             // `at` is the bracket after the digest's closing quote, so the 64 digits start at
             // `at` - 65 and end at `at` - 2. The replacement is just as long and still
             // hexadecimal, so the list keeps its form and the mismatch with the file is what is
             // found.
             list.replace(at - 65, 64, std::string(64, 'a'));
             test::write_file(t / big_list, list);
         },
         "", "chunk 0 of " + big_list + " does not match files/data/big.bin"},
        {"orphan chunk list",
         [](const fs::path& t) { test::write_file(t / ("chunks/" + std::string(64, 'b') + ".json"), "{}"); }, "",
         "chunks/" + std::string(64, 'b') + ".json belongs to no file of files.json"},
        {"launcher executable",
         [](const fs::path& t) {
             std::string bytes = test::read_file(t / "patcher/1.0.0/Kestrum.exe");
             // The program bytes end with the text "launcher 1.0.0", so this changes the last
             // digit and keeps the size. Only the hash can tell the difference.
             bytes.back() = '6';  // "launcher 1.0.6"
             test::write_file(t / "patcher/1.0.0/Kestrum.exe", bytes);
         },
         "",
         "patcher/1.0.0/Kestrum.exe does not match its published SHA-256"},
        {"status unsigned", [](const fs::path& t) { test::write_file(t / "status.json.sig", "{}"); }, "",
         "status.json was refused: invalid signature file for status"},
    };
    for (const auto& c : cases) {
        // A copy: the built tree shares its files with the client through hard links.
        const fs::path copy = dir / "copy";
        fs::remove_all(copy);
        // Without an option for links, fs::copy writes new files, so tampering with the copy
        // reaches neither `built` nor the client.
        fs::copy(built, copy, fs::copy_options::recursive);
        c.tamper(copy);
        auto r = verify_tree(c.key.empty() ? public_key : c.key, copy);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().chain().starts_with(c.error)) << c.what << ": " << r.error().chain();
    }
    EXPECT_EQ(read_tree(client), release1);
}

// patch-publish with these arguments, its output captured in `scratch`.
test::ProgramRun publish(const fs::path& scratch, const std::vector<std::string>& args) {
    return test::run_program(path_from_utf8(PATCH_PUBLISH_EXE), args, scratch);
}

TEST_F(PatchPublish, ProgramExitStatusesAndOutput) {
    using test::output_text;
    // Hides the fixture's `key`: here it is the path of a second key file, in the form the program
    // takes on its command line.
    const std::string key = path_to_utf8(dir / "cli.key");
    const test::ProgramRun made = publish(dir.path(), {"keygen", "--secret-key", key});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string seed = test::read_file(dir / "cli.key").substr(0, 64);
    // Comparing the output with its own first 64 characters and a line end shows that nothing else
    // is printed. The next check makes sure that those characters are not the secret seed.
    ASSERT_EQ(made.out, output_text(made.out.substr(0, 64) + "\n"));
    EXPECT_EQ(made.out.find(seed), std::string::npos);
    const std::string cli_public = made.out.substr(0, 64);

    const test::ProgramRun refused = publish(dir.path(), {"keygen", "--secret-key", key});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, output_text("error: refusing to overwrite existing secret key " + key + "\n"));

    // 4 + 300000 = 300004 bytes in total. With --chunked-min-bytes 100000 only a.pak is large
    // enough for a chunk list.
    write_tree(client, {{"game.exe", "game"}, {"data/a.pak", test::pseudo_random_text(3, 300'000)}});
    const std::string tree = path_to_utf8(dir / "tree");
    const test::ProgramRun built =
        publish(dir.path(), {"build", "--client", path_to_utf8(client), "--out", tree, "--secret-key", key, "--created",
                             "77", "--chunked-min-bytes", "100000", "--min", "65536", "--avg", "65536", "--max", "131072"});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.out, output_text("built " + tree + ": 2 files (300004 bytes), 1 chunk lists, signed at 77\n"));

    const test::ProgramRun ok = publish(dir.path(), {"verify-tree", "--public-key", cli_public, tree});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, output_text("OK: 2 files (300004 bytes), 1 chunk lists, signed at 77\n"));
    const std::string files = path_to_utf8(dir / "tree" / "files.json");
    const test::ProgramRun doc = publish(dir.path(), {"verify", "--public-key", cli_public, "--kind", "files", files});
    EXPECT_EQ(doc.status, 0) << doc.err;
    EXPECT_EQ(doc.out, output_text("OK: files signed at 77\n"));

    // The next release says that it carried the status on; republishing says why it is needed.
    const test::ProgramRun status = publish(dir.path(), {"status", "--tree", tree, "--secret-key", key, "--state",
                                                         "online", "--created", "78"});
    // The status goes into a tree already built and has its own time, 78. The tree as a whole
    // still counts as signed at 77, as the republish output below shows.
    ASSERT_EQ(status.status, 0) << status.err;
    const std::string tree2 = path_to_utf8(dir / "tree-2");
    const test::ProgramRun next = publish(dir.path(), {"build", "--client", path_to_utf8(client), "--out", tree2,
                                                       "--previous", tree, "--secret-key", key, "--created", "80"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find(output_text("status.json carried over from " + tree +
                                        " (give --status to replace it, --drop-status to publish none)\n")),
              std::string::npos)
        << next.out;
    const std::string tree3 = path_to_utf8(dir / "tree-3");
    const test::ProgramRun undone =
        publish(dir.path(), {"republish", "--from", tree, "--previous", tree2, "--out", tree3, "--secret-key", key,
                             "--created", "90"});
    ASSERT_EQ(undone.status, 0) << undone.err;
    // Both trees come from the same client, so there is nothing to delete. The status is taken
    // from tree-2, the one being replaced, although `tree` has one too.
    EXPECT_EQ(undone.out, output_text("republished " + tree + " (signed at 77) as " + tree3 +
                                      ": 2 files (300004 bytes), 0 deletes, signed at 90, later than " + tree2 +
                                      " (signed at 80)\nstatus.json carried over from " + tree2 + "\nserve " + tree3 +
                                      " now in place of " + tree2 + "; do not switch back to " + tree +
                                      ": launchers that installed " + tree2 +
                                      " refuse a release signed before it, as a possible rollback\n"));

    test::write_file(dir / "tree/files.json", "[]");
    const test::ProgramRun bad = publish(dir.path(), {"verify", "--public-key", cli_public, "--kind", "files", files});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, output_text("error: files does not match its signature (content changed after signing)\n"));
    EXPECT_EQ(bad.out, "");

    const test::ProgramRun ignore_alone = publish(
        dir.path(), {"build", "--client", path_to_utf8(client), "--out", tree + "2", "--secret-key", key, "--ignore", "a.cfg"});
    EXPECT_NE(ignore_alone.status, 0);
    // `tree` + "2" gives "tree2", a different name from the "tree-2" built above, so its absence
    // shows that this run left no tree behind.
    EXPECT_FALSE(fs::exists(dir / "tree2"));
}

}  // namespace
}  // namespace kestrum::publish
