// What the tests need of Linux beyond the platform seam (support/os.hpp).
#include "support/os.hpp"
#include "support/os_parts.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/temp_dir.hpp"

// POSIX leaves declaring this to the program. Passing it to posix_spawn hands a child the current
// environment, with whatever set_env has changed.
extern char** environ;

namespace kestrum::test {

namespace {

// A normal exit gives 0 to 255, so -1 is free to mean an end by a signal: a child ended by
// kill_process reports -1.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// The caller owns `actions` and destroys it, as this adds to it at most the change of directory.
// Throws when the program cannot be started.
pid_t start(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
            posix_spawn_file_actions_t* actions) {
    std::vector<std::string> storage{exe.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once `storage` is complete: growing it later could move the strings
    // and leave argv dangling.
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Actions run in the order they were added, so files that run_program redirects to are opened
    // before the directory changes, and a relative `scratch` still means this process's directory.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(actions, cwd.c_str());
    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not report through errno.
    if (const int rc = ::posix_spawn(&pid, exe.c_str(), actions, nullptr, argv.data(), environ); rc != 0) {
        throw std::runtime_error("cannot start " + exe.string() + ": error " + std::to_string(rc));
    }
    return pid;
}

int wait_for(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        // A signal that merely interrupts the wait starts it again; any other error, such as a
        // child already reaped, gives -1.
        if (errno != EINTR) return -1;
    }
    return status_of(raw);
}

}  // namespace

ProgramRun run_program(const fs::path& exe, const std::vector<std::string>& args, const fs::path& scratch,
                       const fs::path& cwd) {
    const fs::path out = scratch / "program.out", err = scratch / "program.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads its input gets the end of file at once instead of waiting on the
    // terminal. Output goes to files, so a talkative program cannot block on a full pipe while
    // only its end is awaited.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ProgramRun r;
    try {
        r.status = wait_for(start(exe, args, cwd, &actions));
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// With no redirections added, the child shares this process's input and output.
Child::Child(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const pid_t pid = start(exe, args, cwd, &actions);
    posix_spawn_file_actions_destroy(&actions);
    pid_ = static_cast<std::uint32_t>(pid);
}

// A process can be reaped only once, so the first status is kept for later calls, including the
// one from the destructor.
int Child::wait() {
    if (!waited_) {
        status_ = wait_for(static_cast<pid_t>(pid_));
        waited_ = true;
    }
    return status_;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

void set_modified_time(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set the time of " + path.string());
}

void kill_process(std::uint32_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

bool running_under_wine() { return false; }

fs::path fast_scratch_root() {
    // Flushing costs nothing on tmpfs.
    if (fs::is_directory("/dev/shm")) return "/dev/shm";
    return fs::temp_directory_path();
}

std::string output_text(std::string_view text) { return std::string(text); }

// symlink does not look at the target, so a missing one is fine, but an existing `link` makes it
// fail.
bool make_link(const fs::path& target, const fs::path& link) { return ::symlink(target.c_str(), link.c_str()) == 0; }

std::vector<fs::path> other_file_system_candidates(const fs::path&) { return {"/dev/shm"}; }

}  // namespace kestrum::test
