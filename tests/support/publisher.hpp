#pragma once
// A signed patch tree on the test server, and a configuration that points at it: the releases of
// the client, and a newer launcher offered as a self-update.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "config/config.hpp"
#include "core/manifest.hpp"
#include "core/signature.hpp"
#include "support/patch_server.hpp"
#include "support/temp_dir.hpp"
#include "transfer/chunk_list.hpp"

namespace kestrum::test {

class Publisher {
public:
    explicit Publisher(PatchServer& server) : server_(server) {}

    core::SecretKey key = core::generate_secret_key();
    std::uint64_t created = 1000;
    // Files at least this large get a chunk list.
    std::uint64_t chunked_min_bytes = 1024 * 1024;
    transfer::ChunkerParams chunker{64 * 1024, 256 * 1024, 1024 * 1024};

    // Publishes the whole client (name as written in files.json -> content) and the delete list.
    void publish(const std::map<std::string, std::string>& files, const std::vector<std::string>& deletes = {}) {
        std::vector<core::PatchFile> manifest;
        for (const auto& [name, content] : files) {
            manifest.push_back({name, content.size(), sha256_hex(content)});
            const auto rel = *core::validate_relative_path(name);
            server_.put("/patch/files/" + rel.display_path(), content);
            if (content.size() >= chunked_min_bytes) {
                TempDir tmp;
                write_file(tmp / "f", content);
                server_.put("/patch/chunks/" + sha256_hex(content) + ".json", *transfer::make_chunk_list(tmp / "f", chunker));
            }
        }
        put_signed("files.json", "files", json::to_json(manifest));
        if (deletes.empty()) {
            server_.remove("/patch/files_delete.json");
            server_.remove("/patch/files_delete.json.sig");
        } else {
            std::vector<core::DeleteFile> list;
            for (const auto& d : deletes) list.push_back({d});
            put_signed("files_delete.json", "deletes", json::to_json(list));
        }
    }

    // A newer launcher for a self-update: its bytes where the launcher fetches them, and the signed
    // patcher.json that announces them with their digest.
    void publish_launcher(const std::string& version, const std::string& bytes) {
        server_.put("/patch/patcher/" + version + "/Kestrum.exe", bytes);
        put_signed("patcher.json", "patcher",
                   R"({"current_version":")" + version + R"(","filename":"Kestrum.exe","sha256":")" +
                       sha256_hex(bytes) + "\"}");
    }

    void put_signed(const std::string& name, const std::string& kind, const std::string& document) {
        server_.put("/patch/" + name, document);
        server_.put("/patch/" + name + ".sig", core::sign_document(document, kind, created, key));
    }

    config::PatcherConfig config() const {
        config::PatcherConfig c;
        c.server_name = c.launcher_name = c.company_name = "Kestrum";
        c.launcher_executable = "Kestrum.exe";
        c.launcher_version = "1.0.0";
        c.app_identifier = "ro.kestrum.launcher";
        c.icon_path = "icons/icon.ico";
        c.patch_base_url = server_.url("/patch/");
        c.allow_insecure_http = true;
        c.binary_name = "game.exe";
        c.config_name = "config.exe";
        c.client_directory = "client";
        c.manifest_public_key = hex_encode(key.public_key().bytes);
        c.self_update_enabled = true;
        c.chunked_min_bytes = chunked_min_bytes;
        return c;
    }

private:
    PatchServer& server_;
};

}  // namespace kestrum::test
