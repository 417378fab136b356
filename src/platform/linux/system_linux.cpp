/*
 * Answers questions about the running process through Linux and C library calls, each function
 * standing alone with no shared state. Failures of the path lookups come back as a Result built
 * from the system's error code, while the other functions return plain values with fallbacks.
 */
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/error.hpp"
#include "platform/linux/ticks.hpp"
#include "platform/system.hpp"

namespace kestrum::platform {

std::uint64_t precise_time() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return linux_detail::ticks_from_timespec(ts);
}

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied, because a later change to the environment may invalidate the pointer getenv
    // returned.
    return std::string(v);
}

Result<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(os_error(ec.value()));
    return p;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    // With argc at 0, argv + 1 would lie past argv + argc and the range would run backwards.
    if (argc <= 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The calling thread's set, which the threads it starts inherit. The fixed-size set is refused
    // on machines of more than 1,024 processors: the library counts there.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    return std::max(std::thread::hardware_concurrency(), 1u);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

Result<std::filesystem::path> current_directory() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return fail(os_error(ec.value()));
    return p;
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace kestrum::platform
