#pragma once
// File operations that can fail, or end the process, at a chosen operation.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "patcher/file_ops.hpp"

namespace kestrum::test {

class FaultyFileOps final : public patcher::FileOps {
public:
    enum class Op { Info, Read, WriteJson, Rename, Remove, RemoveTree, CreateDirs, Sync };

    // Decides whether an operation fails (from, to: the paths involved; to is empty for one-path ops).
    std::function<bool(Op, const std::filesystem::path& from, const std::filesystem::path& to)> fail_if;
    // Ends the process (no clean-up) right after this many changing operations; 0 = never.
    int exit_after = 0;
    // Changing operations performed so far (everything but Info, Read and Sync).
    int changes = 0;
    // Flushes of directories and of the file system.
    int syncs = 0;
    // Flushes of single files.
    int file_syncs = 0;
    // Refuses flushing a whole file system, as Windows does to a process without administrator rights.
    bool file_system_sync_unsupported = false;
    // The kind of the failures fail_if injects: NotWritable stands for a refusal of the system.
    ErrorKind fail_as = ErrorKind::Other;
    // Called after every changing operation, with its count: lets a test act between two steps.
    std::function<void(int)> after_change;
    // The last journal or other JSON document written.
    std::string last_json;

    Result<platform::Directory> open_root(const std::filesystem::path& p) override {
        if (should_fail(Op::Info, p, {})) return injected();
        return real().open_root(p);
    }
    // Opening counts as a change only when it creates directories.
    Result<platform::Directory> open_below(const platform::Directory& base, const std::filesystem::path& rel,
                                           platform::Create create) override {
        const auto p = base.path() / rel;
        if (create == platform::Create::No) {
            if (should_fail(Op::Info, p, {})) return injected();
            return real().open_below(base, rel, create);
        }
        Result<platform::Directory> out = injected();
        (void)change(Op::CreateDirs, p, {}, [&]() -> Status {
            out = real().open_below(base, rel, create);
            if (!out) return std::unexpected(out.error());
            return {};
        });
        return out;
    }
    Result<platform::FileInfo> info(const platform::Directory& dir, const std::filesystem::path& name) override {
        if (should_fail(Op::Info, dir.path() / name, {})) return injected();
        return real().info(dir, name);
    }
    Status rename(const platform::Directory& from, const std::filesystem::path& from_name, const platform::Directory& to,
                  const std::filesystem::path& to_name) override {
        return change(Op::Rename, from.path() / from_name, to.path() / to_name,
                      [&] { return real().rename(from, from_name, to, to_name); });
    }
    Status remove_file(const platform::Directory& dir, const std::filesystem::path& name) override {
        return change(Op::Remove, dir.path() / name, {}, [&] { return real().remove_file(dir, name); });
    }
    // Flushes change nothing a crashed process could see, so they are not counted.
    Status sync(const platform::Directory& dir) override {
        ++syncs;
        if (should_fail(Op::Sync, dir.path(), {})) return injected();
        return real().sync(dir);
    }
    Status sync_file(const platform::Directory& dir, const std::filesystem::path& name) override {
        ++file_syncs;
        if (should_fail(Op::Sync, dir.path() / name, {})) return injected();
        return real().sync_file(dir, name);
    }
    Status sync_file_system(const std::filesystem::path& p) override {
        ++syncs;
        if (should_fail(Op::Sync, p, {})) return injected();
        if (file_system_sync_unsupported) return std::unexpected(Error("refused", ErrorKind::Unsupported));
        return real().sync_file_system(p);
    }

    Result<platform::FileInfo> info(const std::filesystem::path& p, platform::Follow f) override {
        if (should_fail(Op::Info, p, {})) return injected();
        return real().info(p, f);
    }
    Result<std::string> read_file(const std::filesystem::path& p) override {
        if (should_fail(Op::Read, p, {})) return injected();
        return real().read_file(p);
    }
    Status write_json(const std::filesystem::path& p, std::string_view json) override {
        last_json = json;
        return change(Op::WriteJson, p, {}, [&] { return real().write_json(p, json); });
    }
    Status remove_file(const std::filesystem::path& p) override {
        return change(Op::Remove, p, {}, [&] { return real().remove_file(p); });
    }
    Status remove_tree(const std::filesystem::path& p) override {
        return change(Op::RemoveTree, p, {}, [&] { return real().remove_tree(p); });
    }

private:
    static patcher::FileOps& real() { return patcher::real_file_ops(); }
    std::unexpected<Error> injected() const { return std::unexpected(Error("injected failure", fail_as)); }
    bool should_fail(Op op, const std::filesystem::path& a, const std::filesystem::path& b) {
        return fail_if && fail_if(op, a, b);
    }
    template <class F>
    Status change(Op op, const std::filesystem::path& a, const std::filesystem::path& b, F&& f) {
        if (should_fail(op, a, b)) return injected();
        Status st = f();
        ++changes;
        if (after_change) after_change(changes);
        if (exit_after != 0 && changes == exit_after) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
        return st;
    }
};

}  // namespace kestrum::test
