#pragma once
// What a patch session asks of the operating system besides the files it reads and writes: its
// pauses, the running-client check, the free space, the install's file operations, and a word
// before each file is hashed. Every method does the real thing; a test derives and overrides only
// what it pretends (a small disk, a running game) or watches (pauses, hashes).
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "common/error.hpp"
#include "patcher/file_ops.hpp"

namespace kestrum::patcher {

class SessionEnv {
public:
    SessionEnv() = default;
    SessionEnv(const SessionEnv&) = delete;
    SessionEnv& operator=(const SessionEnv&) = delete;
    virtual ~SessionEnv() = default;

    // Waits between the tries of a request. Called from every download worker at once.
    virtual void sleep(std::chrono::milliseconds duration);
    // Whether a process runs from the game executable; the session then leaves the client alone.
    virtual Result<bool> is_client_running(const std::filesystem::path& game_exe);
    // Free bytes on the file system that holds `dir`. A failure only skips the early check.
    virtual Result<std::uint64_t> free_space(const std::filesystem::path& dir);
    // The file operations of the install and its recovery.
    virtual FileOps& file_ops();
    // Told right before a client file is hashed, from every verification worker at once.
    virtual void before_hash(const std::filesystem::path& file);
};

// The operating system's, for every session that has no other.
SessionEnv& real_session_env();

// Forwards every call to another environment, so that a test can change one method of an
// environment it already has. The target is taken by address, never null, and must outlive the
// wrapper (a reference parameter would lose to the deleted copy when the target is a wrapper too).
class SessionEnvWrapper : public SessionEnv {
public:
    explicit SessionEnvWrapper(SessionEnv* target) : target_(*target) {}

    SessionEnv& target() const { return target_; }

    void sleep(std::chrono::milliseconds duration) override { target_.sleep(duration); }
    Result<bool> is_client_running(const std::filesystem::path& game_exe) override {
        return target_.is_client_running(game_exe);
    }
    Result<std::uint64_t> free_space(const std::filesystem::path& dir) override { return target_.free_space(dir); }
    FileOps& file_ops() override { return target_.file_ops(); }
    void before_hash(const std::filesystem::path& file) override { target_.before_hash(file); }

private:
    SessionEnv& target_;
};

}  // namespace kestrum::patcher
