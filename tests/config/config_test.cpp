/*
 * Checks the configuration reader on the text the build embedded and on small documents made here,
 * then the stricter check that the build applies to the same text. document() writes a valid JSON
 * object with at most one key altered, and load() hands it to the reader, so a failing case points
 * at a single setting. Accepted and refused values sit in tables that a loop runs through.
 * Refusals are matched on the start of the error chain, which fixes both the wording and which
 * rule speaks first.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace kestrum::config {
namespace {

// A valid document in the embedded form; tests replace one key at a time.
std::string document(const std::string& replace_key = "", const std::string& raw_value = "", bool drop = false) {
    // The values are raw JSON, quotes included, so a case can put a wrong type or malformed text
    // in their place. Settings missing from this list are ones the reader accepts as absent, which
    // lets DefaultsForAbsentKeys load the document unchanged. The spelling without spaces matters
    // as well: AcceptedValues searches the result for the exact text of the allowInsecureHttp
    // pair.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"serverName", R"("Kestrum")"},
        {"launcherName", R"("Kestrum")"},
        {"launcherExecutable", R"("Kestrum.exe")"},
        {"launcherVersion", R"("1.0.0")"},
        {"companyName", R"("Kestrum")"},
        {"appIdentifier", R"("ro.kestrum.launcher")"},
        {"iconPath", R"("icons/icon.ico")"},
        {"patchBaseUrl", R"("https://patch.example.com/kestrum/")"},
        {"allowInsecureHttp", "false"},
        {"binaryName", R"("gameclient_x64_Release.exe")"},
        {"configName", R"("config.exe")"},
        {"clientDirectory", R"("")"},
        {"manifestPublicKey", R"("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")"},
    };
    std::string out = "{";
    bool replaced = false;
    for (const auto& [k, v] : keys) {
        if (k == replace_key) {
            // Set before the drop is looked at: otherwise a dropped key would pass for one not in
            // the list and be appended below. With launcherName and an empty raw value that would
            // give a name without a value, a syntax error instead of the missing key the case
            // wants.
            replaced = true;
            if (drop) continue;
        }
        // Looks at what has been written and not at the position in the list, so dropping
        // serverName, the first key, leaves no comma behind the opening brace.
        if (out.size() > 1) out += ",";
        // The raw value goes in unescaped, so it may carry more than a value:
        // "Kestrum","serverName":"Again" closes the first string and adds a second serverName,
        // which is how the duplicate field case is made.
        out += "\"" + k + "\":" + (k == replace_key ? raw_value : v);
    }
    // A key outside the list goes to the end, whether it is an optional setting or an unknown
    // name: document("downloadRetries", "0") ends in ,"downloadRetries":0}. The default empty key
    // adds nothing.
    if (!replaced && !replace_key.empty()) out += ",\"" + replace_key + "\":" + raw_value;
    return out + "}";
}

Result<PatcherConfig> load(const std::string& text) { return load_config_text(text); }

TEST(EmbeddedConfig, HoldsEveryKeyInOrderWithWindowsLineEnds) {
    const std::string_view text = embedded_config_text();
    EXPECT_NE(text.find("\r\n"), std::string_view::npos);
    // Finds a line feed preceded by anything but a carriage return. The check before it is still
    // needed, since a text with no line ends at all would pass this one.
    EXPECT_EQ(std::regex_search(std::string(text), std::regex("[^\r]\n")), false);
    const char* order[] = {"serverName", "launcherName", "launcherExecutable", "launcherVersion", "companyName",
                           "appIdentifier", "iconPath", "patchBaseUrl", "allowInsecureHttp", "binaryName",
                           "configName", "clientDirectory", "homepageUrl", "discordUrl", "launchParameters",
                           "autoLaunchSeconds", "closeAfterLaunch", "disablePatchingWhileGameRuns",
                           "downloadConcurrency", "hashConcurrency", "requestTimeoutSeconds",
                           "connectTimeoutSeconds", "downloadRetries", "selfUpdateEnabled", "manifestPublicKey",
                           "chunkedMinBytes"};
    std::size_t at = 0;
    for (const char* key : order) {
        // The search starts where the previous key was found, so a key that stands earlier in the
        // text counts as missing. The quotes and the colon keep a name from matching inside a
        // longer key or a value. Only the relative order is checked: a further key between two of
        // these goes unnoticed.
        const auto found = text.find("\"" + std::string(key) + "\":", at);
        ASSERT_NE(found, std::string_view::npos) << key << " missing or out of order";
        at = found;
    }

    auto c = load_config();
    ASSERT_TRUE(c) << c.error().chain();
    EXPECT_EQ(c->server_name, "Kestrum");
    EXPECT_EQ(c->launcher_executable, "Kestrum.exe");
    EXPECT_EQ(c->binary_name, "gameclient_x64_Release.exe");
    EXPECT_EQ(c->config_name, "config.exe");
    // The default is false, as the next test shows, so true here can only come from the embedded
    // text.
    EXPECT_TRUE(c->self_update_enabled);
    EXPECT_EQ(c->auto_launch_seconds, 30u);
    EXPECT_EQ(c->chunked_min_bytes, 16777216u);
    EXPECT_TRUE(patch_base_url(c->patch_base_url)->str().starts_with("https://"));
}

TEST(LoadConfig, DefaultsForAbsentKeys) {
    auto c = load(document());
    ASSERT_TRUE(c) << c.error().chain();
    EXPECT_FALSE(c->self_update_enabled);
    EXPECT_TRUE(c->close_after_launch);
    EXPECT_TRUE(c->disable_patching_while_game_runs);
    EXPECT_EQ(c->download_concurrency, 4u);
    EXPECT_EQ(c->hash_concurrency, 2u);
    EXPECT_EQ(c->download_retries, 3u);
    EXPECT_EQ(c->request_timeout_seconds, 1800u);
    EXPECT_EQ(c->connect_timeout_seconds, 15u);
    EXPECT_EQ(c->auto_launch_seconds, 30u);
    EXPECT_EQ(c->chunked_min_bytes, 16u * 1024 * 1024);
    EXPECT_TRUE(c->launch_parameters.empty());
}

TEST(LoadConfig, AcceptedValues) {
    // The numbers for the concurrencies and the retries sit on their limits; the refused table
    // holds the neighbours just outside, such as 16 here and 17 there. Zero is accepted for the
    // two times in seconds. An unknown key is passed over even with a nested value, though
    // check_config_document refuses it. The public key may be in capitals with white space around
    // it; its \n is a JSON escape, which becomes a line feed when read.
    const std::pair<std::string, std::string> cases[] = {
        {"launcherExecutable", R"("Kestrum.EXE")"},
        {"patchBaseUrl", R"("https://patch.example.com/kestrum")"},
        {"patchBaseUrl", R"("http://patch.example.com/")"},  // with allowInsecureHttp below
        {"downloadConcurrency", "16"},
        {"hashConcurrency", "8"},
        {"downloadRetries", "10"},
        {"downloadConcurrency", "1"},
        {"autoLaunchSeconds", "0"},
        {"requestTimeoutSeconds", "0"},
        {"unknownKey", R"({"anything":[1,2]})"},
        {"manifestPublicKey", R"("  D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A\n")"},
        {"clientDirectory", R"("game/client")"},
        {"launchParameters", R"(["-windowed", "a b"])"},
        {"launcherVersion", R"("2.0.0-rc.1+build.5")"},
    };
    for (const auto& [key, value] : cases) {
        std::string doc = document(key, value);
        // The value still has its opening quote, hence the quote in the prefix, and the colon
        // keeps https addresses out. Plain http needs a second setting changed, which document()
        // cannot do, so the flag is edited in the finished text.
        if (value.starts_with("\"http:")) {
            const std::string off = "\"allowInsecureHttp\":false";
            doc.replace(doc.find(off), off.size(), "\"allowInsecureHttp\":true");
        }
        auto c = load(doc);
        EXPECT_TRUE(c) << key << "=" << value << ": " << (c ? "" : c.error().chain());
    }
    // The loop shows only that an address without its final slash is accepted; this shows the
    // slash being added.
    EXPECT_EQ(patch_base_url("https://patch.example.com/kestrum")->str(), "https://patch.example.com/kestrum/");
}

TEST(LoadConfig, RefusedDocumentsReportTheFirstRule) {
    struct Case {
        std::string key, value;
        std::string chain;  // after the outer context
        bool drop = false;
    };
    // An odd count of digits is refused before the length is judged. The neighbouring cases use 62
    // digits, valid hex for only 31 bytes, and these 63 followed by a z, whose position 63 is
    // counted from zero.
    const std::string pk63 = std::string(63, 'a');
    // Where a value breaks several rules, the expected text names the one checked first:
    // ../Kestrum.exe is refused as an unsafe path before the single file name rule is reached,
    // while bin/Kestrum.exe passes as a path and fails that rule. The comparison with the game's
    // executables ignores letter case. 4294967296 is one more than a u32 can hold.
    const Case cases[] = {
        {"serverName", R"("   ")", "serverName must be nonempty text without control characters"},
        {"serverName", R"("Kestrum\t")", "serverName must be nonempty text without control characters"},
        {"serverName", R"("\u0085Kestrum")", "serverName must be nonempty text without control characters"},
        {"serverName", R"("\u3000")", "serverName must be nonempty text without control characters"},
        {"launcherName", "", "launcherName must be nonempty text without control characters", true},
        {"companyName", R"("")", "companyName must be nonempty text without control characters"},
        {"appIdentifier", R"("a\u007f")", "appIdentifier must be nonempty text without control characters"},
        {"homepageUrl", R"("http://www.example.com/")", "homepageUrl must be an https address"},
        {"discordUrl", R"("https://discord.example.com/a b")", "discordUrl must be an https address"},
        {"discordUrl", R"("https://discord.example.com/\nx")", "discordUrl must be an https address"},
        {"homepageUrl", R"("javascript:void")", "homepageUrl must be an https address"},
        {"launcherExecutable", R"("bin/Kestrum.exe")", "launcherExecutable must be a single .exe file name"},
        {"launcherExecutable", R"("Kestrum")", "launcherExecutable must be a single .exe file name"},
        {"launcherExecutable", R"("GAMECLIENT_x64_release.exe")",
         "launcherExecutable must differ from the game and settings executables"},
        {"launcherExecutable", R"("Config.Exe")", "launcherExecutable must differ from the game and settings executables"},
        {"launcherExecutable", R"("../Kestrum.exe")", "path contains an unsafe segment: ../Kestrum.exe"},
        {"launcherExecutable", "", "path is empty or absolute: ", true},
        {"launcherVersion", R"("1.0")", "launcherVersion must be valid semver: unexpected end of input after minor version number"},
        {"launcherVersion", R"("v1.0.0")", "launcherVersion must be valid semver: unexpected character 'v' at position 0 while parsing major version number"},
        {"iconPath", R"("C:\\icon.ico")", "path contains invalid Windows characters: C:\\icon.ico"},
        {"patchBaseUrl", R"("not a url")", "patchBaseUrl is not a valid URL: "},
        {"patchBaseUrl", R"("http://patch.example.com/")",
         "patchBaseUrl must use HTTPS unless allowInsecureHttp is explicitly enabled"},
        {"patchBaseUrl", R"("ftp://patch.example.com/")",
         "patchBaseUrl must use HTTPS unless allowInsecureHttp is explicitly enabled"},
        {"downloadConcurrency", "0", "downloadConcurrency must be between 1 and 16"},
        {"downloadConcurrency", "17", "downloadConcurrency must be between 1 and 16"},
        {"hashConcurrency", "9", "hashConcurrency must be between 1 and 8"},
        {"hashConcurrency", "0", "hashConcurrency must be between 1 and 8"},
        {"downloadRetries", "11", "downloadRetries must be between 1 and 10"},
        {"downloadRetries", "0", "downloadRetries must be between 1 and 10"},
        {"binaryName", R"("game/aux.exe")", "path contains a reserved Windows name: game/aux.exe"},
        {"configName", R"("cfg~1.exe")", "path looks like an 8.3 short name: cfg~1.exe"},
        {"manifestPublicKey", "\"" + pk63 + "\"",
         "manifestPublicKey must hold the Publisher's ed25519 public key: manifestPublicKey is not hex: odd number of digits"},
        {"manifestPublicKey", "\"" + std::string(62, 'a') + "\"",
         "manifestPublicKey must hold the Publisher's ed25519 public key: manifestPublicKey must be 32 bytes (64 hex characters)"},
        {"manifestPublicKey", "\"" + std::string(63, 'a') + "z\"",
         "manifestPublicKey must hold the Publisher's ed25519 public key: manifestPublicKey is not hex: invalid character 'z' at position 63"},
        // y = p: not a canonical field element.
        {"manifestPublicKey", R"("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")",
         "manifestPublicKey must hold the Publisher's ed25519 public key: manifestPublicKey is not a valid ed25519 key"},
        {"clientDirectory", R"("C:/Games")", "path contains invalid Windows characters: C:/Games"},
        {"clientDirectory", R"("game/../..")", "path contains an unsafe segment: game/../.."},
        // Reader errors.
        {"autoLaunchSeconds", "4294967296", "invalid value: 4294967296 is out of range for u32"},
        {"downloadRetries", "-1", "invalid value: -1, expected an unsigned integer without sign"},
        {"downloadRetries", "2.5", "invalid value: 2.5, expected an unsigned integer without fraction or exponent"},
        {"selfUpdateEnabled", "1", "invalid type: number, expected a boolean for `selfUpdateEnabled`"},
        {"serverName", R"("Kestrum","serverName":"Again")", "duplicate field `serverName`"},
    };
    for (const auto& c : cases) {
        auto r = load(document(c.key, c.value, c.drop));
        ASSERT_FALSE(r) << c.key << "=" << c.value;
        EXPECT_EQ(r.error().message(), "the patcher configuration embedded in the executable is invalid");
        // The cause is dereferenced next, so a missing one has to end the test here.
        ASSERT_NE(r.error().cause(), nullptr);
        const std::string chain = r.error().cause()->chain();
        // Only the beginning is compared, so an entry can stop where the URL parser's own wording
        // would follow, as the one for "not a url" does.
        EXPECT_TRUE(chain.starts_with(c.chain)) << c.key << "=" << c.value << "\n  got: " << chain;
    }
    // The document is a single line and columns count from one: the space stands at size + 1 and
    // the x at size + 2. White space alone after the closing brace is accepted, as the last check
    // shows.
    EXPECT_TRUE(load(document() + " x").error().chain().ends_with("trailing characters at line 1 column " +
                                                                   std::to_string(document().size() + 2)));
    EXPECT_TRUE(load(document() + " \t\r\n"));
}

TEST(CheckConfigDocument, TheBuildRefusesWhatTheLauncherWouldIgnoreOrRefuse) {
    EXPECT_TRUE(check_config_document(embedded_config_text()));
    EXPECT_TRUE(check_config_document(document()));
    // The entries also fix the order of the checks. Renaming patchBaseUrl leaves the required key
    // missing, yet the unknown name is what gets reported; with a stray x after the document, the
    // syntax error comes before the unknown name. Messages about names stand alone, while those
    // from the reader and its rules carry the launcher's outer context.
    const std::pair<std::string, std::string> refused[] = {
        // A key the launcher ignores names its nearest known key, letter case aside.
        {document("PatchBaseUrl", R"("https://other.example.com/")"), "unknown key PatchBaseUrl (did you mean patchBaseUrl?)"},
        {document("selfUpdateEnable", "true"), "unknown key selfUpdateEnable (did you mean selfUpdateEnabled?)"},
        {document("x", "1"), "unknown key x (not a setting of the launcher)"},
        {std::regex_replace(document(), std::regex("patchBaseUrl"), "patchBaseURL"),
         "unknown key patchBaseURL (did you mean patchBaseUrl?)"},
        // The reader's errors come first, the rules after the names, with the launcher's own messages.
        {document("patchBaseURL", "1") + "x", "the patcher configuration embedded in the executable is invalid: "
                                               "trailing characters"},
        {document("downloadRetries", "0"), "the patcher configuration embedded in the executable is invalid: "
                                           "downloadRetries must be between 1 and 10"},
    };
    for (const auto& [text, message] : refused) {
        const auto st = check_config_document(text);
        ASSERT_FALSE(st) << text;
        EXPECT_TRUE(st.error().chain().starts_with(message)) << st.error().chain();
    }
}

TEST(ParseManifestPublicKey, VectorKeys) {
    // RFC 8032 test 1 key decodes; the identity's negative zero (x = 0 with the sign bit) does not.
    EXPECT_TRUE(parse_manifest_public_key("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    // Sixty-four hex digits, so the text passes the digit and length checks and is refused as a
    // key. Called directly, the parser gives its message without the words about the Publisher's
    // key that loading a document puts in front.
    EXPECT_EQ(parse_manifest_public_key("0100000000000000000000000000000000000000000000000000000000000080")
                  .error()
                  .message(),
              "manifestPublicKey is not a valid ed25519 key");
}

}  // namespace
}  // namespace kestrum::config
