#pragma once
// The install transaction: every change to the client directory is a rename, journaled before the
// first one and undone on failure, so the client is never left with a mix of old and new files.
// After a crash, recovery uses the journal and the backup tree to put the old files back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "patcher/file_ops.hpp"
#include "core/manifest.hpp"
#include "core/paths.hpp"

namespace kestrum::patcher {

inline constexpr const char* kJournalName = "transaction.json";

struct PersistentUpdate {
    std::string path;  // display path: decoded, forward slashes
    bool had_original = false;

    static constexpr auto json_fields() {
        return std::tuple{json::req("path", &PersistentUpdate::path),
                          json::req("had_original", &PersistentUpdate::had_original)};
    }
};

struct PersistentTransaction {
    std::uint32_t schema = 1;
    std::vector<PersistentUpdate> updates;
    std::vector<std::string> deletes;

    static constexpr auto json_fields() {
        using T = PersistentTransaction;
        return std::tuple{json::req("schema", &T::schema), json::req("updates", &T::updates),
                          json::req("deletes", &T::deletes)};
    }
};

struct InstallDirs {
    std::filesystem::path client;
    std::filesystem::path internal;
    std::filesystem::path staging;
    std::filesystem::path backup;
};

// Installs the NeedsDownload files from staging and retires the deletes, all or nothing.
Status install_transaction(const InstallDirs& dirs, const std::vector<core::FileCheck>& checks,
                           const std::vector<core::RelPath>& deletes, FileOps& ops = real_file_ops());

// Rolls back an install that a crash interrupted, or removes a leftover backup tree. Safe to run
// again after any interruption of its own.
Status recover_interrupted_transaction(const std::filesystem::path& client_dir,
                                       const std::filesystem::path& internal_dir,
                                       const std::optional<std::string>& launcher_exe_name,
                                       FileOps& ops = real_file_ops());

}  // namespace kestrum::patcher
