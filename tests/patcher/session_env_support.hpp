#pragma once
// The session environment the tests run under: retry pauses return at once, hashed files are
// counted, and the install may go through the test's own file operations; the rest is the system's.
#include <atomic>
#include <chrono>
#include <filesystem>

#include "patcher/session_env.hpp"

namespace kestrum::test {

class QuietSessionEnv : public patcher::SessionEnv {
public:
    // The install's file operations; null: the system's.
    patcher::FileOps* ops = nullptr;
    std::atomic<int> hashes{0};

    void sleep(std::chrono::milliseconds) override {}
    void before_hash(const std::filesystem::path&) override { ++hashes; }
    patcher::FileOps& file_ops() override { return ops ? *ops : patcher::SessionEnv::file_ops(); }
};

}  // namespace kestrum::test
