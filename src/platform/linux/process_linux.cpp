#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "platform/error.hpp"
#include "platform/launch.hpp"
#include "platform/linux/dir_stream.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace kestrum::platform {

namespace {

// Starts the program as a grandchild in its own session: the intermediate child exits at once and
// is reaped here, so the program never lingers as our zombie and outlives us cleanly. Returns 0 or
// the error number of the start, also for failures inside the child before exec.
int spawn_errno(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::filesystem::path& working_dir) {
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program.string());
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Everything that allocates happens before the fork: after it only the spawn itself runs.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!working_dir.empty() && posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        const int err = errno;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        return err;
    }
    const Descriptor from_child(pipe_fds[0]);
    Descriptor to_parent(pipe_fds[1]);
    const pid_t middle = ::fork();
    if (middle == 0) {
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
        (void)!::write(to_parent.get(), &rc, sizeof rc);
        ::_exit(0);
    }
    int rc = middle < 0 ? errno : EIO;
    to_parent.reset();  // the read below ends when the child's copy is closed too
    if (middle > 0) {
        int got = 0;
        ssize_t n;
        do {
            n = ::read(from_child.get(), &got, sizeof got);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof got)) rc = got;
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& working_dir) {
    if (const int rc = spawn_errno(program, args, working_dir); rc != 0) return fail(os_error(rc));
    return {};
}

std::optional<ProcessWaiter> ProcessWaiter::open(std::uint32_t pid) {
    if (pid == 0 || pid > 0x7FFFFFFFU) return std::nullopt;
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return std::nullopt;
    return ProcessWaiter(Descriptor(static_cast<int>(fd)));
}

Result<bool> ProcessWaiter::wait(std::chrono::milliseconds timeout) {
    // A pidfd becomes readable when the process ends: one poll is the whole wait (a signal
    // interrupting it only resumes it for the time that is left).
    struct pollfd p {fd_.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX)));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return fail(os_error(errno));
    }
}

Result<std::vector<ProcessEntry>> list_processes() {
    const linux_detail::DirStream dir(::opendir("/proc"));
    if (!dir.valid()) return fail(os_error(errno));
    std::vector<ProcessEntry> out;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return fail(os_error(errno));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name.empty() || name.size() > 10) continue;
        std::uint64_t pid = 0;
        bool numeric = true;
        for (const char c : name) {
            if (c < '0' || c > '9') {
                numeric = false;
                break;
            }
            pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (!numeric || pid == 0 || pid > 0xFFFFFFFFULL) continue;

        ProcessEntry process;
        process.pid = static_cast<std::uint32_t>(pid);
        std::error_code ec;
        auto image = std::filesystem::read_symlink(std::filesystem::path("/proc") / name / "exe", ec);
        if (!ec && !image.empty()) {
            process.exe_name = image.filename().string();
            process.image_path = std::move(image);
        }
        out.push_back(std::move(process));
    }
    return out;
}

namespace {

// The Windows shell's codes for a failed "open" (anything above 32 is success):
//   2  file not found: the program does not exist
//   3  path not found: a directory on the program's path, or the working directory, is missing
//      or not a directory
//   5  access denied: the program is a directory or special file, or lacks the execute permission
//   8  out of memory
//   11 bad format: nothing here can run the file (unknown content, a Windows executable without
//      wine)
//   26 sharing violation: the program is open for writing
//   0  out of resources: any other failure, the shell's catch-all
constexpr int kShellStarted = 42;
constexpr int kFileNotFound = 2;
constexpr int kPathNotFound = 3;
constexpr int kAccessDenied = 5;
constexpr int kOutOfMemory = 8;
constexpr int kBadFormat = 11;
constexpr int kSharingViolation = 26;
constexpr int kOutOfResources = 0;

int shell_code(int err) {
    switch (err) {
        case 0: return kShellStarted;
        case ENOENT:
        case ENAMETOOLONG:
        case ELOOP: return kFileNotFound;
        case ENOTDIR: return kPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR: return kAccessDenied;
        case ENOMEM: return kOutOfMemory;
        case ENOEXEC:
        case ELIBBAD: return kBadFormat;
        case ETXTBSY: return kSharingViolation;
        default: return kOutOfResources;
    }
}

// Missing file versus missing directory, as the shell tells them apart.
int missing_program_code(const std::filesystem::path& program) {
    struct stat st {};
    const auto parent = program.parent_path();
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kPathNotFound;
    return kFileNotFound;
}

enum class Kind { Native, Windows, Unknown, Unreadable };

Kind program_kind(const std::filesystem::path& program) {
    const Descriptor fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return Kind::Unreadable;
    std::array<char, 4> magic{};
    std::size_t got = 0;
    while (got < magic.size()) {
        const ssize_t n = ::read(fd.get(), magic.data() + got, magic.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    const std::string_view head(magic.data(), got);
    if (head == "\x7f" "ELF" || head.starts_with("#!")) return Kind::Native;
    if (head.starts_with("MZ")) return Kind::Windows;
    return Kind::Unknown;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    const auto path = get_env("PATH").value_or("/bin:/usr/bin");
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string_view dir = std::string_view(path).substr(start, end - start);
        std::error_code ec;
        const auto candidate = std::filesystem::absolute(std::filesystem::path(dir.empty() ? "." : dir) / name, ec);
        struct stat st {};
        if (!ec && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == path.size()) return std::nullopt;
        start = end + 1;
    }
}

}  // namespace

void allow_execution(const std::filesystem::path& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::access(program.c_str(), X_OK) == 0 || errno != EACCES) return;
    // Executable by whoever may read it.
    const mode_t readable = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    (void)::chmod(program.c_str(), (st.st_mode & 07777) | (readable >> 2));
}

int shell_open(const std::filesystem::path& program, const std::string& parameters,
               const std::filesystem::path& working_dir) {
    if (program.empty()) return kFileNotFound;
    // A relative program is taken from this process's directory, not the new working directory
    // that posix_spawn would resolve it against.
    std::error_code ec;
    const auto target = std::filesystem::absolute(program, ec);
    if (ec) return kFileNotFound;
    auto dir = working_dir;
    if (!dir.empty()) {
        dir = std::filesystem::absolute(working_dir, ec);
        if (ec) return kPathNotFound;
    }

    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        return errno == ENOENT ? missing_program_code(target) : shell_code(errno);
    }
    if (!S_ISREG(st.st_mode)) return kAccessDenied;
    if (!dir.empty()) {
        if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT ? kPathNotFound : shell_code(errno);
        if (!S_ISDIR(st.st_mode)) return kPathNotFound;
    }

    std::vector<std::string> args = split_windows_command_line(parameters);
    switch (program_kind(target)) {
        case Kind::Native:
        case Kind::Unreadable:  // an execute-only program may still run; exec decides
            return shell_code(spawn_errno(target, args, dir));
        case Kind::Windows: {
            const auto wine = find_on_path("wine");
            if (!wine) return kBadFormat;
            args.insert(args.begin(), target.string());
            return shell_code(spawn_errno(*wine, args, dir));
        }
        case Kind::Unknown: break;
    }
    return kBadFormat;
}
}  // namespace kestrum::platform
