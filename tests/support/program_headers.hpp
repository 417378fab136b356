#pragma once
// Small files with a program's headers and nothing else, made field by field: what the program
// check reads, and a payload it takes for one of this build's programs where a test only moves
// the bytes around.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/program_file.hpp"

namespace kestrum::test {

namespace program_bytes {

inline void put16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string& s, std::size_t at, std::uint32_t v) {
    put16(s, at, static_cast<std::uint16_t>(v & 0xffff));
    put16(s, at + 2, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace program_bytes

struct PeFields {
    std::uint16_t machine = 0x8664;
    std::uint16_t characteristics = 0x0022;  // an executable image, large addresses
    std::uint16_t optional_header_size = 240;
    std::uint16_t magic = 0x20b;
    std::uint16_t subsystem = 2;
    std::uint32_t pe_offset = 0x80;
    std::size_t size = 1024;
};

// An MS-DOS header pointing at a PE header with these fields, in `size` bytes.
inline std::string pe_file(const PeFields& f = {}) {
    using namespace program_bytes;
    std::string s(f.size, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    if (s.size() >= 64) put32(s, 0x3c, f.pe_offset);
    if (std::uint64_t{f.pe_offset} + 94 <= s.size()) {
        const std::size_t p = f.pe_offset;
        s.replace(p, 4, std::string_view("PE\0\0", 4));
        put16(s, p + 4, f.machine);
        put16(s, p + 20, f.optional_header_size);
        put16(s, p + 22, f.characteristics);
        put16(s, p + 24, f.magic);
        put16(s, p + 24 + 68, f.subsystem);
    }
    return s;
}

struct ElfFields {
    std::uint8_t elf_class = 2;  // 64-bit
    std::uint8_t data = 1;       // little-endian
    std::uint16_t type = 3;      // a position-independent executable
    std::uint16_t machine = 62;
    std::size_t size = 1024;
};

inline std::string elf_file(const ElfFields& f = {}) {
    using namespace program_bytes;
    std::string s(f.size, '\0');
    s.replace(0, 4, "\x7f" "ELF");
    s[4] = static_cast<char>(f.elf_class);
    s[5] = static_cast<char>(f.data);
    s[6] = 1;
    put16(s, 16, f.type);
    put16(s, 18, f.machine);
    return s;
}

// Headers this build's check accepts, followed by `body`: a launcher that is never started.
inline std::string own_program_file(std::string_view body = {}) {
    constexpr auto kind = platform::kOwnProgramKind;
    std::string s = kind.format == platform::ProgramFormat::WindowsGui ? pe_file() : elf_file({.machine = kind.machine});
    s += body;
    return s;
}

// A program of the other system: the Windows launcher on Linux, the Linux one on Windows. What a
// publisher publishes by mistake when both builds are named alike.
inline std::string other_system_program_file() {
    return platform::kOwnProgramKind.format == platform::ProgramFormat::WindowsGui ? elf_file() : pe_file();
}

// Files this build's check refuses as a launcher, each with what the check says of it.
struct NotALauncher {
    const char* what;
    std::string bytes;
    std::string refusal;
};
inline std::vector<NotALauncher> not_a_launcher_cases() {
    const bool windows = platform::kOwnProgramKind.format == platform::ProgramFormat::WindowsGui;
    const std::string not_ours = windows ? "not a Windows program" : "not a Linux program";
    std::vector<NotALauncher> cases = {
        {"the other system's build", other_system_program_file(),
         not_ours + (windows ? ": it is an ELF file (a Linux or Unix program)" : ": it is a Windows or MS-DOS program")},
        {"a script", "#!/bin/sh\nexec wine Kestrum.exe\n", not_ours + ": it is a script (it starts with #!)"},
        {"a page from a misconfigured server", "<!DOCTYPE html><html></html>", not_ours + ": it starts with 3c 21 44 4f"},
    };
    if (windows) cases.push_back({"a console program", pe_file({.subsystem = 3}), "a console program, not a graphical one"});
    return cases;
}

}  // namespace kestrum::test
