// patch-publish: the publisher's tools for the patch server.
//   patch-publish keygen --secret-key FILE
//   patch-publish sign --secret-key FILE --kind KIND DOC [--created N]
//   patch-publish verify --public-key HEX --kind KIND DOC
//   patch-publish chunks FILE [--min N] [--avg N] [--max N]
//   patch-publish build --client DIR --out TREE --secret-key FILE [options]
//   patch-publish verify-tree --public-key HEX TREE
// Exit status: 0 on success, 1 on failure.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "publish.hpp"
#include "status.hpp"
#include "platform/system.hpp"
#include "transfer/chunk_list.hpp"
#include "common/path_text.hpp"

namespace {

using namespace kestrum;

int fail_with(const Error& e) {
    std::fprintf(stderr, "error: %s\n", e.chain().c_str());
    return 1;
}

void add_chunker_options(CLI::App& cmd, transfer::ChunkerParams& p) {
    cmd.add_option("--min", p.min, "smallest chunk in bytes")->capture_default_str();
    cmd.add_option("--avg", p.avg, "average chunk in bytes")->capture_default_str();
    cmd.add_option("--max", p.max, "largest chunk in bytes")->capture_default_str();
}

// "hashing N/M files", redrawn in place.
void show_progress(std::size_t done, std::size_t total) {
    std::fprintf(stdout, "\rhashing %zu/%zu files", done, total);
    if (done == total) std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Publishes a client as a signed patch tree.", "patch-publish"};
    app.require_subcommand(1);
    std::vector<std::string> kinds(publish::kDocumentKinds.begin(), publish::kDocumentKinds.end());

    std::string secret_key, public_key, kind, document, tree;
    std::uint64_t created = 0;

    auto* keygen = app.add_subcommand("keygen", "create a signing key; prints the public key");
    keygen->add_option("--secret-key", secret_key, "new file for the secret key")->required();

    auto* sign = app.add_subcommand("sign", "write DOC.sig");
    sign->add_option("--secret-key", secret_key, "secret key file")->required();
    sign->add_option("--kind", kind, "document kind")->required()->check(CLI::IsMember(kinds));
    sign->add_option("DOC", document, "document to sign")->required();
    auto* sign_created = sign->add_option("--created", created, "signing time in Unix seconds (default: now)");

    auto* verify = app.add_subcommand("verify", "check DOC against DOC.sig as the launcher does");
    verify->add_option("--public-key", public_key, "public key, 64 hexadecimal digits")->required();
    verify->add_option("--kind", kind, "document kind")->required()->check(CLI::IsMember(kinds));
    verify->add_option("DOC", document, "signed document")->required();

    transfer::ChunkerParams chunker = publish::kDefaultChunker;
    auto* chunks = app.add_subcommand("chunks", "print the chunk list of a file");
    chunks->add_option("FILE", document, "file to cut")->required();
    add_chunker_options(*chunks, chunker);

    publish::BuildOptions build_options;
    std::string client_dir, out_dir, previous, launcher, status;
    auto* build = app.add_subcommand("build", "write a complete signed patch tree for a client directory");
    build->add_option("--client", client_dir, "client directory to publish")->required();
    build->add_option("--out", out_dir, "new patch tree directory")->required();
    build->add_option("--secret-key", secret_key, "secret key file")->required();
    build->add_option("--previous", previous, "the previous release's patch tree, for files_delete.json");
    auto* build_created = build->add_option("--created", created, "signing time in Unix seconds (default: now)");
    build->add_option("--chunked-min-bytes", build_options.chunked_min_bytes, "files this large get a chunk list")
        ->capture_default_str();
    add_chunker_options(*build, chunker);
    auto* launcher_opt = build->add_option("--launcher", launcher, "launcher executable to publish as a self-update");
    auto* version_opt = build->add_option("--launcher-version", build_options.launcher_version, "its version");
    launcher_opt->needs(version_opt);
    version_opt->needs(launcher_opt);
    build->add_option("--status", status, "server status document to publish");
    build->add_flag("--hard-links", build_options.hard_links,
                    "link instead of copying client files (only if the client is never edited in place later)");
    build->add_option("--ignore", build_options.ignore, "client path the launcher leaves alone once present")
        ->needs(launcher_opt);

    publish::StatusOptions status_options;
    std::string status_tree;
    auto* status_cmd = app.add_subcommand("status", "announce the server state, a message and news in a patch tree");
    status_cmd->add_option("--tree", status_tree, "patch tree directory")->required();
    status_cmd->add_option("--secret-key", secret_key, "secret key file")->required();
    status_cmd->add_option("--state", status_options.state, "online, maintenance or offline (default: none)");
    status_cmd->add_option("--message-ro", status_options.message_ro, "message in Romanian (at most 160 characters)");
    status_cmd->add_option("--message-en", status_options.message_en, "message in English (at most 160 characters)");
    status_cmd->add_option("--news", status_options.news, "news item \"date|title ro|title en|https://...\" (up to 3)");
    auto* status_created = status_cmd->add_option("--created", created, "signing time in Unix seconds (default: now)");

    auto* verify_tree = app.add_subcommand("verify-tree", "check a patch tree as the launcher would find it");
    verify_tree->add_option("--public-key", public_key, "public key, 64 hexadecimal digits")->required();
    verify_tree->add_option("TREE", tree, "patch tree directory")->required();

    // Parsed from UTF-8 text: the tool's arguments name files and carry messages in any script.
    try {
        std::vector<std::string> args = platform::program_arguments(argc, argv);
        std::reverse(args.begin(), args.end());
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    if (keygen->parsed()) {
        auto key = publish::keygen(path_from_utf8(secret_key));
        if (!key) return fail_with(key.error());
        std::fprintf(stdout, "%s\n", key->c_str());
        return 0;
    }
    if (sign->parsed()) {
        auto key = publish::load_secret_key(path_from_utf8(secret_key));
        if (!key) return fail_with(key.error());
        const std::uint64_t when = *sign_created ? created : publish::unix_now();
        if (auto st = publish::sign_file(path_from_utf8(document), kind, when, *key); !st) return fail_with(st.error());
        return 0;
    }
    if (verify->parsed()) {
        auto when = publish::verify_file(public_key, kind, path_from_utf8(document));
        if (!when) return fail_with(when.error());
        std::fprintf(stdout, "OK: %s signed at %llu\n", kind.c_str(), static_cast<unsigned long long>(*when));
        return 0;
    }
    if (chunks->parsed()) {
        auto list = transfer::make_chunk_list(path_from_utf8(document), chunker);
        if (!list) return fail_with(list.error());
        std::fprintf(stdout, "%s\n", list->c_str());
        return 0;
    }
    if (build->parsed()) {
        auto key = publish::load_secret_key(path_from_utf8(secret_key));
        if (!key) return fail_with(key.error());
        build_options.client_dir = path_from_utf8(client_dir);
        build_options.out_dir = path_from_utf8(out_dir);
        if (!previous.empty()) build_options.previous = path_from_utf8(previous);
        if (*build_created) build_options.created = created;
        build_options.chunker = chunker;
        if (!launcher.empty()) build_options.launcher = path_from_utf8(launcher);
        if (!status.empty()) build_options.status = path_from_utf8(status);
        if (platform::stdout_is_terminal()) build_options.on_progress = show_progress;
        auto summary = publish::build_tree(build_options, *key);
        if (!summary) return fail_with(summary.error());
        std::string line = "built " + out_dir + ": " + std::to_string(summary->files) + " files (" +
                           std::to_string(summary->bytes) + " bytes), " + std::to_string(summary->chunk_lists) +
                           " chunk lists";
        if (summary->deletes) line += ", " + std::to_string(*summary->deletes) + " deletes";
        line += ", signed at " + std::to_string(summary->created);
        std::fprintf(stdout, "%s\n", line.c_str());
        return 0;
    }
    if (status_cmd->parsed()) {
        auto key = publish::load_secret_key(path_from_utf8(secret_key));
        if (!key) return fail_with(key.error());
        auto document = publish::make_status(status_options);
        if (!document) return fail_with(document.error());
        const std::uint64_t when = *status_created ? created : publish::unix_now();
        if (auto st = publish::publish_status(path_from_utf8(status_tree), *document, when, *key); !st) return fail_with(st.error());
        std::fprintf(stdout, "status.json signed at %llu in %s\n", static_cast<unsigned long long>(when),
                     status_tree.c_str());
        return 0;
    }
    auto summary = publish::verify_tree(public_key, path_from_utf8(tree));
    if (!summary) return fail_with(summary.error());
    std::fprintf(stdout, "%s\n", publish::describe(*summary).c_str());
    return 0;
}
