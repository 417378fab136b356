#pragma once
// Whether a file is a program this system can start: the launcher's self-update puts one in place
// of the running launcher, and a program for another system or machine would never start again.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace kestrum::platform {

enum class ProgramFormat : std::uint8_t { WindowsGui, LinuxElf };

// A system and machine a program is built for.
struct ProgramKind {
    ProgramFormat format;
    std::uint16_t machine;  // the PE header's Machine, or the ELF header's e_machine
    std::string_view name;
};

inline constexpr ProgramKind kWindowsX64{ProgramFormat::WindowsGui, 0x8664, "Windows x86-64"};
inline constexpr ProgramKind kLinuxX64{ProgramFormat::LinuxElf, 62, "Linux x86-64"};
inline constexpr ProgramKind kLinuxArm64{ProgramFormat::LinuxElf, 183, "Linux arm64"};

// The kind of this build's own programs.
#if defined(_WIN32) && defined(__x86_64__)
inline constexpr ProgramKind kOwnProgramKind = kWindowsX64;
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr ProgramKind kOwnProgramKind = kLinuxX64;
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr ProgramKind kOwnProgramKind = kLinuxArm64;
#else
#error "no program format known for this system and machine"
#endif

// Reads the file's headers, a few hundred bytes at most, and fails saying why when it is not a
// program of `kind`: for Windows a PE32+ executable of the graphical subsystem, for Linux a 64-bit
// little-endian ELF executable or position-independent executable. Offsets read from the file are
// checked against its size before they are used.
Status check_program_file(const std::filesystem::path& path, const ProgramKind& kind = kOwnProgramKind);

// Whether a 64-bit Windows program carries an Authenticode signature: its certificate table (the
// optional header's data directory 4) is not empty. Says nothing of whether the signature is valid;
// fails when the file has no PE32+ header to read it from.
Result<bool> has_certificate_table(const std::filesystem::path& path);

}  // namespace kestrum::platform
