#pragma once
// File operations that can fail, or end the process, at a chosen operation.
#include <unistd.h>

#include <functional>
#include <string>

#include "patcher/file_ops.hpp"

namespace kestrum::test {

class FaultyFileOps final : public patcher::FileOps {
public:
    enum class Op { Info, Read, WriteJson, Rename, Remove, RemoveTree, CreateDirs };

    // Decides whether an operation fails (from, to: the paths involved; to is empty for one-path ops).
    std::function<bool(Op, const std::filesystem::path& from, const std::filesystem::path& to)> fail_if;
    // Ends the process (no clean-up) right after this many changing operations; 0 = never.
    int exit_after = 0;
    // Changing operations performed so far (everything but Info and Read).
    int changes = 0;
    // The last journal or other JSON document written.
    std::string last_json;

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
    Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return change(Op::Rename, from, to, [&] { return real().rename(from, to); });
    }
    Status remove_file(const std::filesystem::path& p) override {
        return change(Op::Remove, p, {}, [&] { return real().remove_file(p); });
    }
    Status remove_tree(const std::filesystem::path& p) override {
        return change(Op::RemoveTree, p, {}, [&] { return real().remove_tree(p); });
    }
    Status create_directories(const std::filesystem::path& p) override {
        return change(Op::CreateDirs, p, {}, [&] { return real().create_directories(p); });
    }

private:
    static patcher::FileOps& real() { return patcher::real_file_ops(); }
    static std::unexpected<Error> injected() { return fail("injected failure"); }
    bool should_fail(Op op, const std::filesystem::path& a, const std::filesystem::path& b) {
        return fail_if && fail_if(op, a, b);
    }
    template <class F>
    Status change(Op op, const std::filesystem::path& a, const std::filesystem::path& b, F&& f) {
        if (should_fail(op, a, b)) return injected();
        Status st = f();
        ++changes;
        if (exit_after != 0 && changes == exit_after) ::_exit(0);
        return st;
    }
};

}  // namespace kestrum::test
