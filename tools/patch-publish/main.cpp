// patch-publish: the publisher's tools for the patch server.
//   patch-publish keygen --secret-key FILE
//   patch-publish sign --secret-key FILE --kind KIND DOC [--created N]
//   patch-publish verify --public-key HEX --kind KIND DOC
//   patch-publish chunks FILE [--min N] [--avg N] [--max N]
//   patch-publish build --client DIR --out TREE --secret-key FILE [options]
//   patch-publish republish --from OLD_TREE --previous NEWEST_TREE --out TREE --secret-key FILE [options]
//   patch-publish status --tree TREE --secret-key FILE [options]
//   patch-publish verify-tree --public-key HEX TREE [--require-signature [--ca FILE]]
// Exit status: 0 on success, 1 on failure.
#include <map>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "publish.hpp"
#include "status.hpp"
#include "platform/system.hpp"
#include "transfer/chunk_list.hpp"
#include "common/path_text.hpp"

namespace {

using namespace kestrum;

// A subcommand as declared on the command line, and what it does once the command line has chosen
// it. Each keeps its option values in a state of its own, which `run` shares.
struct Subcommand {
    // Owned by the CLI::App it was added to, so a Subcommand must not be used after that app is
    // gone.
    CLI::App* command;
    // Does the work and returns the exit status of the process.
    std::function<int()> run;
};

// Prints the error with its chain of causes to stderr and returns the failing status, so that a
// `run` can end with "return fail_with(...)".
int fail_with(const Error& e) {
    std::fprintf(stderr, "error: %s\n", e.chain().c_str());
    return 1;
}

// Copies the kinds into the form CLI::IsMember takes. sign and verify share it, so both accept the
// same set.
std::vector<std::string> document_kinds() { return {publish::kDocumentKinds.begin(), publish::kDocumentKinds.end()}; }

// Binds the options straight to the fields of `p`, which must therefore live until the command
// line is parsed. The help shows the values `p` holds at this moment, so its defaults have to be
// set before the call.
void add_chunker_options(CLI::App& cmd, transfer::ChunkerParams& p) {
    cmd.add_option("--min", p.min, "smallest chunk in bytes")->capture_default_str();
    cmd.add_option("--avg", p.avg, "average chunk in bytes")->capture_default_str();
    cmd.add_option("--max", p.max, "largest chunk in bytes")->capture_default_str();
}

// "hashing N/M files", redrawn in place.
void show_progress(std::size_t done, std::size_t total) {
    // The carriage return goes back to the start of the line. `done` only grows and `total` stays
    // the same, so a new text is never shorter than the last and leaves no stray characters.
    std::fprintf(stdout, "\rhashing %zu/%zu files", done, total);
    if (done == total) std::fputc('\n', stdout);
    // The line has no newline until the end, so without a flush a buffered stdout could hold it
    // back.
    std::fflush(stdout);
}

// The given signing time, or now when the option was left out.
std::uint64_t signing_time(const CLI::Option* option, std::uint64_t given) {
    // The option converts to true when it appeared on the command line. Testing that instead of
    // the number tells "--created 0" from no --created at all.
    return *option ? given : publish::unix_now();
}

// Shows the pattern of the builders below: create the state, bind the options to it, and return a
// closure that does the work later. Nothing happens here beyond declaring the command.
Subcommand keygen_command(CLI::App& app) {
    // Shared ownership matters: CLI11 writes through a reference during the parse, long after this
    // function has returned, and the closure's copy of the pointer keeps the string alive at the
    // same address until then.
    auto secret_key = std::make_shared<std::string>();
    auto* cmd = app.add_subcommand("keygen", "create a signing key; prints the public key");
    cmd->add_option("--secret-key", *secret_key, "new file for the secret key")->required();
    return {cmd, [secret_key] {
                auto key = publish::keygen(path_from_utf8(*secret_key));
                if (!key) return fail_with(key.error());
                // Nothing else goes to stdout, so a script can capture the public key directly.
                std::fprintf(stdout, "%s\n", key->c_str());
                return 0;
            }};
}

Subcommand sign_command(CLI::App& app) {
    struct Options {
        std::string secret_key, kind, document;
        std::uint64_t created = 0;
    };
    auto o = std::make_shared<Options>();
    auto* cmd = app.add_subcommand("sign", "write DOC.sig");
    cmd->add_option("--secret-key", o->secret_key, "secret key file")->required();
    // An unknown kind is refused while parsing, before the key file is opened.
    cmd->add_option("--kind", o->kind, "document kind")->required()->check(CLI::IsMember(document_kinds()));
    cmd->add_option("DOC", o->document, "document to sign")->required();
    auto* created = cmd->add_option("--created", o->created, "signing time in Unix seconds (default: now)");
    // The option pointer is captured next to the state because only the option knows whether
    // --created was given. It belongs to the app, which outlives the call.
    return {cmd, [o, created] {
                auto key = publish::load_secret_key(path_from_utf8(o->secret_key));
                if (!key) return fail_with(key.error());
                // The default is taken when the command runs, not when it is declared.
                const std::uint64_t when = signing_time(created, o->created);
                if (auto st = publish::sign_file(path_from_utf8(o->document), o->kind, when, *key); !st) {
                    return fail_with(st.error());
                }
                return 0;
            }};
}

// Needs the public key alone, so a tree can be checked on a machine that does not hold the secret
// one.
Subcommand verify_command(CLI::App& app) {
    struct Options {
        std::string public_key, kind, document;
    };
    auto o = std::make_shared<Options>();
    auto* cmd = app.add_subcommand("verify", "check DOC against DOC.sig as the launcher does");
    cmd->add_option("--public-key", o->public_key, "public key, 64 hexadecimal digits")->required();
    cmd->add_option("--kind", o->kind, "document kind")->required()->check(CLI::IsMember(document_kinds()));
    cmd->add_option("DOC", o->document, "signed document")->required();
    return {cmd, [o] {
                // On success the result is the signing time, which is printed so that the
                // publisher can compare releases.
                auto when = publish::verify_file(o->public_key, o->kind, path_from_utf8(o->document));
                if (!when) return fail_with(when.error());
                // The cast makes the argument match %llu on platforms where std::uint64_t is a
                // different type.
                std::fprintf(stdout, "OK: %s signed at %llu\n", o->kind.c_str(), static_cast<unsigned long long>(*when));
                return 0;
            }};
}

// Writes the list to stdout and leaves the disk alone, which makes it handy for trying out chunk
// sizes before a build.
Subcommand chunks_command(CLI::App& app) {
    struct Options {
        std::string file;
        // Starts from the publishing defaults, so add_chunker_options shows them in the help and
        // an option left out keeps its value.
        transfer::ChunkerParams chunker = publish::kDefaultChunker;
    };
    auto o = std::make_shared<Options>();
    auto* cmd = app.add_subcommand("chunks", "print the chunk list of a file");
    cmd->add_option("FILE", o->file, "file to cut")->required();
    add_chunker_options(*cmd, o->chunker);
    return {cmd, [o] {
                auto list = transfer::make_chunk_list(path_from_utf8(o->file), o->chunker);
                if (!list) return fail_with(list.error());
                std::fprintf(stdout, "%s\n", list->c_str());
                return 0;
            }};
}

// The systems a launcher may be published for, by the name --launcher-system takes.
const std::map<std::string, platform::ProgramKind>& launcher_systems() {
    // Built on the first call and kept for the life of the process, so returning a reference is
    // fine. The map sorts by name, which makes linux-arm64 the first choice in the help and
    // windows-x64 the last.
    static const std::map<std::string, platform::ProgramKind> systems = {
        {"windows-x64", platform::kWindowsX64}, {"linux-x64", platform::kLinuxX64}, {"linux-arm64", platform::kLinuxArm64}};
    return systems;
}

// Numbers, flags and plain text are bound directly to the BuildOptions. Paths arrive as UTF-8 text
// in strings of their own and become Path values in the closure, as does the name of the
// launcher's system.
Subcommand build_command(CLI::App& app) {
    struct Options {
        publish::BuildOptions build;
        // An empty string stands for an option that was left out; the closure then leaves the
        // matching field of `build` as it was.
        std::string secret_key, client_dir, out_dir, previous, launcher, status, launcher_system;
        std::uint64_t created = 0;
    };
    auto o = std::make_shared<Options>();
    auto* cmd = app.add_subcommand("build", "write a complete signed patch tree for a client directory");
    cmd->add_option("--client", o->client_dir, "client directory to publish")->required();
    cmd->add_option("--out", o->out_dir, "new patch tree directory")->required();
    cmd->add_option("--secret-key", o->secret_key, "secret key file")->required();
    auto* previous = cmd->add_option(
        "--previous", o->previous,
        "the previous release's patch tree, for files_delete.json; its status.json is carried into the new tree");
    auto* created = cmd->add_option("--created", o->created,
                                    "signing time in Unix seconds (default: now, or one second after --previous's when that is not earlier)");
    cmd->add_option("--chunked-min-bytes", o->build.chunked_min_bytes, "files this large get a chunk list")
        ->capture_default_str();
    add_chunker_options(*cmd, o->build.chunker);
    auto* launcher = cmd->add_option("--launcher", o->launcher, "launcher executable to publish as a self-update");
    auto* version = cmd->add_option("--launcher-version", o->build.launcher_version, "its version");
    // Together with the next line this ties the two options both ways: either one without the
    // other is a parse error.
    launcher->needs(version);
    version->needs(launcher);
    std::vector<std::string> system_names;
    // The accepted names come from the map itself, so the lookup with at() in the closure cannot
    // miss.
    for (const auto& [name, kind] : launcher_systems()) system_names.push_back(name);
    cmd->add_option("--launcher-system", o->launcher_system,
                    "the players' system the launcher is for (default: this program's own)")
        ->check(CLI::IsMember(system_names))
        ->needs(launcher);
    auto* status = cmd->add_option("--status", o->status,
                                   "server status document to publish (default: the previous tree's, if it has one)");
    // The flag clears a setting that is on unless told otherwise, hence a callback instead of a
    // bound bool. It makes sense only with a previous tree to carry from, and contradicts
    // --status, so the parser enforces both.
    cmd->add_flag("--drop-status", [o](std::int64_t) { o->build.carry_status = false; },
                  "publish no status.json, not even the previous tree's (the launchers then show none)")
        ->needs(previous)
        ->excludes(status);
    cmd->add_flag("--hard-links", o->build.hard_links,
                  "link instead of copying client files (only if the client is never edited in place later)");
    // Tied to --launcher because build_tree refuses ignored paths without one; here the mistake is
    // already caught while parsing.
    cmd->add_option("--ignore", o->build.ignore, "client path the launcher leaves alone once present")->needs(launcher);
    return {cmd, [o, created] {
                // Loaded before any other work, so a wrong key file ends the command before the
                // client is read or hashed.
                auto key = publish::load_secret_key(path_from_utf8(o->secret_key));
                if (!key) return fail_with(key.error());
                publish::BuildOptions& options = o->build;
                options.client_dir = path_from_utf8(o->client_dir);
                options.out_dir = path_from_utf8(o->out_dir);
                if (!o->previous.empty()) options.previous = path_from_utf8(o->previous);
                // Left unset when no time was given. build_tree then takes the current time and,
                // if needed, moves it one second past the previous tree's; a time given here is
                // used as it is or refused.
                if (*created) options.created = o->created;
                if (!o->launcher.empty()) options.launcher = path_from_utf8(o->launcher);
                // Without the option, launcher_kind keeps the default that BuildOptions gives it.
                if (!o->launcher_system.empty()) options.launcher_kind = launcher_systems().at(o->launcher_system);
                if (!o->status.empty()) options.status = path_from_utf8(o->status);
                // The progress line is redrawn with carriage returns, which would only fill a log
                // or a pipe with noise.
                if (platform::stdout_is_terminal()) options.on_progress = show_progress;
                auto summary = publish::build_tree(options, *key);
                if (!summary) return fail_with(summary.error());
                std::string line = "built " + o->out_dir + ": " + std::to_string(summary->files) + " files (" +
                                   std::to_string(summary->bytes) + " bytes), " +
                                   std::to_string(summary->chunk_lists) + " chunk lists";
                // Tests whether a count exists, not whether it is above zero. With --previous and
                // nothing to delete the line still says ", 0 deletes"; without --previous the part
                // is missing.
                if (summary->deletes) line += ", " + std::to_string(*summary->deletes) + " deletes";
                line += ", signed at " + std::to_string(summary->created);
                std::fprintf(stdout, "%s\n", line.c_str());
                // Carrying over happens without being asked for, so it is reported along with the
                // options that change it.
                if (summary->status == publish::StatusSource::Carried) {
                    std::fprintf(stdout, "status.json carried over from %s (give --status to replace it, --drop-status "
                                         "to publish none)\n",
                                 o->previous.c_str());
                }
                // Goes to stderr and leaves the exit status at 0: the tree is complete and in
                // place, and whether to sign the launcher and publish again is up to the
                // publisher.
                if (summary->launcher_unsigned) {
                    std::fprintf(stderr, "warning: the launcher %s has no Authenticode signature: Windows will name no "
                                         "publisher for it (sign it with scripts/sign-windows, then publish again)\n",
                                 o->launcher.c_str());
                }
                return 0;
            }};
}

// Deals with three trees: --from gives the content, --previous is the newest release and the one
// to undo, and --out receives the result. The work is done by publish::republish_tree; this
// command converts the options and explains the outcome.
Subcommand republish_command(CLI::App& app) {
    struct Options {
        publish::RepublishOptions republish;
        std::string secret_key, from, previous, out_dir;
        std::uint64_t created = 0;
    };
    auto o = std::make_shared<Options>();
    auto* cmd = app.add_subcommand(
        "republish", "undo a bad release: publish an older release's content again, signed later than the newest");
    cmd->footer(
        "Switching the server back to the older tree cannot undo a release: every launcher that installed the newer "
        "one refuses a files.json signed before it, as a possible rollback. Serve the tree written here instead; a "
        "launcher already at a newer launcher version keeps it (a launcher is only ever replaced by a newer one).");
    cmd->add_option("--from", o->from, "the older release's patch tree, whose content comes back")->required();
    cmd->add_option("--previous", o->previous, "the newest published release's patch tree (the one to undo)")
        ->required();
    cmd->add_option("--out", o->out_dir, "new patch tree directory, to serve in place of the newest")->required();
    cmd->add_option("--secret-key", o->secret_key, "secret key file")->required();
    // Captured by the closure to tell a given time from none, as in build_command.
    auto* created =
        cmd->add_option("--created", o->created, "signing time in Unix seconds, later than the newest's (default: now)");
    cmd->add_option("--chunked-min-bytes", o->republish.chunked_min_bytes, "files this large get a chunk list")
        ->capture_default_str();
    add_chunker_options(*cmd, o->republish.chunker);
    return {cmd, [o, created] {
                auto key = publish::load_secret_key(path_from_utf8(o->secret_key));
                if (!key) return fail_with(key.error());
                publish::RepublishOptions& options = o->republish;
                // The three paths are required options, so unlike in build_command they are
                // converted without asking whether they are empty.
                options.from = path_from_utf8(o->from);
                options.previous = path_from_utf8(o->previous);
                options.out_dir = path_from_utf8(o->out_dir);
                // Left unset when not given, so that republish_tree chooses the time.
                if (*created) options.created = o->created;
                if (platform::stdout_is_terminal()) options.on_progress = show_progress;
                auto summary = publish::republish_tree(options, *key);
                if (!summary) return fail_with(summary.error());
                const publish::BuildSummary& b = summary->build;
                // Three signing times appear in one message so that their order can be checked by
                // eye: the old release's, the new tree's, and the undone release's, which the new
                // one is said to follow. A missing delete count is printed as 0.
                std::fprintf(stdout,
                             "republished %s (signed at %llu) as %s: %zu files (%llu bytes), %zu deletes, signed at "
                             "%llu, later than %s (signed at %llu)\n",
                             o->from.c_str(), static_cast<unsigned long long>(summary->from_created),
                             o->out_dir.c_str(), b.files, static_cast<unsigned long long>(b.bytes),
                             b.deletes.value_or(0), static_cast<unsigned long long>(b.created), o->previous.c_str(),
                             static_cast<unsigned long long>(summary->previous_created));
                // An empty version means there is no launcher to report. Otherwise the note
                // prevents a false expectation: undoing the release does not bring back an older
                // launcher where a newer one is installed.
                if (!summary->launcher_version.empty()) {
                    std::fprintf(stdout,
                                 "the launcher is published at version %s again; launchers already at a newer "
                                 "version keep theirs (a launcher is only ever replaced by a newer one)\n",
                                 summary->launcher_version.c_str());
                }
                if (b.status == publish::StatusSource::Carried) {
                    std::fprintf(stdout, "status.json carried over from %s\n", o->previous.c_str());
                }
                // Printed after each success because the remaining step is a manual one. With
                // --from v1, --previous v2 and --out v3 it says to serve v3 in place of v2 and not
                // to go back to v1, which launchers that installed v2 would refuse.
                std::fprintf(stdout,
                             "serve %s now in place of %s; do not switch back to %s: launchers that installed %s "
                             "refuse a release signed before it, as a possible rollback\n",
                             o->out_dir.c_str(), o->previous.c_str(), o->from.c_str(), o->previous.c_str());
                return 0;
            }};
}

// Works on a tree that already exists: it composes a status document from the options and
// publishes it there, without building a release.
Subcommand status_command(CLI::App& app) {
    struct Options {
        publish::StatusOptions status;
        std::string tree, secret_key;
        std::uint64_t created = 0;
    };
    auto o = std::make_shared<Options>();
    auto* cmd = app.add_subcommand("status", "announce the server state, a message and news in a patch tree");
    cmd->add_option("--tree", o->tree, "patch tree directory")->required();
    cmd->add_option("--secret-key", o->secret_key, "secret key file")->required();
    cmd->add_option("--state", o->status.state, "online, maintenance or offline (default: none)");
    cmd->add_option("--message-ro", o->status.message_ro, "message in Romanian (at most 160 characters)");
    cmd->add_option("--message-en", o->status.message_en, "message in English (at most 160 characters)");
    // One argument holds a whole item with its parts separated by "|", so it has to be quoted in a
    // shell, where that character starts a pipe.
    cmd->add_option("--news", o->status.news, "news item \"date|title ro|title en|https://...\" (up to 3)");
    auto* created = cmd->add_option("--created", o->created, "signing time in Unix seconds (default: now)");
    return {cmd, [o, created] {
                auto key = publish::load_secret_key(path_from_utf8(o->secret_key));
                if (!key) return fail_with(key.error());
                // Composed before the tree is touched, so text that make_status refuses leaves the
                // status already published as it is.
                auto document = publish::make_status(o->status);
                if (!document) return fail_with(document.error());
                // Computed once and used for both the signature and the message below, so the time
                // printed is the time signed.
                const std::uint64_t when = signing_time(created, o->created);
                if (auto st = publish::publish_status(path_from_utf8(o->tree), *document, when, *key); !st) {
                    return fail_with(st.error());
                }
                std::fprintf(stdout, "status.json signed at %llu in %s\n", static_cast<unsigned long long>(when),
                             o->tree.c_str());
                return 0;
            }};
}

Subcommand verify_tree_command(CLI::App& app) {
    struct Options {
        std::string public_key, tree, ca;
        // Filled partly by the parser, through the flag, and partly by the closure, which converts
        // the --ca text to a path.
        publish::TreeChecks checks;
    };
    auto o = std::make_shared<Options>();
    auto* cmd = app.add_subcommand("verify-tree", "check a patch tree as the launcher would find it");
    cmd->add_option("--public-key", o->public_key, "public key, 64 hexadecimal digits")->required();
    cmd->add_option("TREE", o->tree, "patch tree directory")->required();
    cmd->add_flag("--require-signature", o->checks.require_signature,
                  "the published launcher must be a Windows program with a valid Authenticode signature");
    // Has to follow the declaration of --require-signature: `needs` looks that option up by its
    // name, and CLI11 reports an error if it is not there yet.
    cmd->add_option("--ca", o->ca,
                    "PEM file of the authorities the launcher's signer must chain to (default: the system's)")
        ->needs("--require-signature");
    return {cmd, [o] {
                // Without --ca the field stays as TreeChecks sets it, which the option's help
                // describes as the system's authorities.
                if (!o->ca.empty()) o->checks.trusted = path_from_utf8(o->ca);
                auto summary = publish::verify_tree(o->public_key, path_from_utf8(o->tree), o->checks);
                if (!summary) return fail_with(summary.error());
                std::fprintf(stdout, "%s\n", publish::describe(*summary).c_str());
                return 0;
            }};
}

}  // namespace

// Declares the commands, parses, and only then runs the chosen one. Because the work starts after
// the parse is over, a `run` can rely on required options being present and on the needs, excludes
// and membership checks having passed.
int main(int argc, char** argv) {
    CLI::App app{"Publishes a client as a signed patch tree.", "patch-publish"};
    // Exactly one subcommand must be named; a bare call ends as a parse error.
    app.require_subcommand(1);
    // In the order the help lists them.
    const Subcommand subcommands[] = {keygen_command(app),    sign_command(app),      verify_command(app),
                                      chunks_command(app),    build_command(app),     republish_command(app),
                                      status_command(app),    verify_tree_command(app)};

    // Parsed from UTF-8 text: the tool's arguments name files and carry messages in any script.
    try {
        std::vector<std::string> args = platform::program_arguments(argc, argv);
        // This overload of CLI11's parse takes the arguments last to first. {"sign", "--kind",
        // "files", "DOC"} has to be passed as {"DOC", "files", "--kind", "sign"}.
        std::reverse(args.begin(), args.end());
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports a request for help by throwing, so this is not just the error path:
        // exit prints either the help or the complaint and returns the status that goes with it, 0
        // for help.
        return app.exit(e);
    }

    for (const Subcommand& s : subcommands) {
        // The parse lets one subcommand through, so the first match is the one the user named and
        // its status becomes that of the process.
        if (s.command->parsed()) return s.run();
    }
    return 1;  // not reached: the parse requires one subcommand
}
