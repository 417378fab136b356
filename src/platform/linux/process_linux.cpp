#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.hpp"

extern char** environ;

namespace kestrum::platform {

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& working_dir) {
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program.string());
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(os_error(rc));
    return {};
}

std::optional<ProcessWaiter> ProcessWaiter::open(std::uint32_t pid) {
    if (pid == 0 || pid > 0x7FFFFFFFU) return std::nullopt;
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return std::nullopt;
    return ProcessWaiter(static_cast<int>(fd));
}

ProcessWaiter& ProcessWaiter::operator=(ProcessWaiter&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

ProcessWaiter::~ProcessWaiter() {
    if (fd_ >= 0) ::close(fd_);
}

Result<bool> ProcessWaiter::wait(std::chrono::milliseconds timeout) {
    // A pidfd becomes readable when the process ends: one poll is the whole wait.
    struct pollfd p {fd_, POLLIN, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(timeout.count(), INT32_MAX)));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
}

}  // namespace kestrum::platform
