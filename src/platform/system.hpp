#pragma once
// Process-wide facts from the operating system: clock, environment, the running program.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kestrum::platform {

// The precise wall clock in 100-nanosecond units since 1601-01-01 UTC (0 for earlier times).
std::uint64_t precise_time();

// Ticks between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;

// An environment variable's value; set-but-empty is an empty string, unset is nullopt.
std::optional<std::string> get_env(const char* name);

// The program's arguments after its own name, as UTF-8 text. Windows hands them over as UTF-16,
// which `argv` would have narrowed to the ANSI code page.
std::vector<std::string> program_arguments(int argc, char** argv);

// Full path of the running executable.
Result<std::filesystem::path> current_exe();

std::uint32_t current_pid();

// The processors this process may run on: fewer than the machine has when its affinity is limited
// (a container's or a job's CPU set, `taskset`, `start /affinity`). At least 1.
unsigned usable_cores();

// Whether standard output is an interactive terminal.
bool stdout_is_terminal();

// The current working directory.
Result<std::filesystem::path> current_directory();

// Hands memory the process has freed back to the system. A session drops large documents between
// its stages; without this the allocator keeps those pages, and the process's peak grows by them.
void release_free_memory();

}  // namespace kestrum::platform
