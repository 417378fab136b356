#pragma once
// A client directory with an install prepared in staging, for the transaction tests.
#include <map>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "patcher/transaction.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::test {

using Snapshot = std::map<std::string, std::string>;

// Every regular file below a directory, by relative path, with its content.
inline Snapshot snapshot(const std::filesystem::path& dir) {
    Snapshot out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out[std::filesystem::relative(e.path(), dir).generic_string()] = read_file(e.path());
    }
    return out;
}

class InstallScenario {
public:
    // With `on_disk` false the scenario only describes a launcher directory that another process
    // prepared, and writes nothing.
    explicit InstallScenario(const std::filesystem::path& launcher_dir, bool on_disk = true) : on_disk_(on_disk) {
        dirs.client = launcher_dir / "game";
        dirs.internal = launcher_dir / ".patcher";
        dirs.staging = dirs.internal / "staging";
        dirs.backup = dirs.internal / "backup";
        if (!on_disk_) return;
        std::filesystem::create_directories(dirs.client);
        std::filesystem::create_directories(dirs.staging);
        std::filesystem::create_directories(dirs.backup);
    }

    void old_file(const std::string& name, const std::string& content) {
        if (on_disk_) write_file(dirs.client / name, content);
        expected_new[name] = content;
    }
    void update(const std::string& name, const std::string& content) {
        if (on_disk_) write_file(dirs.staging / name, content);
        staged[name] = content;
        auto rel = *core::validate_decoded_relative_path(name);
        checks.push_back({core::ManifestEntry{name, sha256_hex(content), content.size(), rel},
                          core::CheckOutcome::NeedsDownload});
        expected_new[name] = content;
    }
    void keep(const std::string& name, const std::string& content) {
        checks.push_back({core::ManifestEntry{name, sha256_hex(content), content.size(),
                                                 *core::validate_decoded_relative_path(name)},
                          core::CheckOutcome::Verified});
    }
    void remove(const std::string& name) {
        deletes.push_back(*core::validate_decoded_relative_path(name));
        expected_new.erase(name);
    }

    Status install(patcher::FileOps& ops = patcher::real_file_ops()) const {
        return patcher::install_transaction(dirs, checks, deletes, ops);
    }
    Status recover(patcher::FileOps& ops = patcher::real_file_ops()) const {
        return patcher::recover_interrupted_transaction(dirs.client, dirs.internal, std::string("kestrum.exe"), ops);
    }

    std::filesystem::path journal() const { return dirs.internal / patcher::kJournalName; }

    patcher::InstallDirs dirs;
    std::vector<core::FileCheck> checks;
    std::vector<core::RelPath> deletes;

private:
    bool on_disk_;

public:
    Snapshot expected_new;
    // The downloads staged for the install: what staging holds again once an install is undone.
    Snapshot staged;
};

// The scenario used by the crash tests: replacements, new files in new nested directories, a
// name with a literal percent escape, unchanged files, and deletes (one already gone).
inline void build_standard_install(InstallScenario& s) {
    s.old_file("Kestrum.cfg", "settings stay");
    s.old_file("data/a.pak", "old a");
    s.old_file("data/sub/b.pak", "old b");
    s.old_file("c.bin", "old c");
    s.old_file("unchanged.dat", "same");
    s.old_file("retire/one.bin", "retire one");
    s.old_file("retire/deep/two.bin", "retire two");
    s.old_file("three.bin", "retire three");
    s.update("data/a.pak", "new a, longer than before");
    s.update("data/sub/b.pak", "new b");
    s.update("new/deeper/path/x.bin", "brand new x");
    s.update("c.bin", "new c");
    s.update("name%41.bin", "percent stays literal");
    s.update("new/y.bin", "brand new y");
    s.keep("unchanged.dat", "same");
    s.remove("retire/one.bin");
    s.remove("retire/deep/two.bin");
    s.remove("gone-already.bin");
    s.remove("three.bin");
}

}  // namespace kestrum::test
