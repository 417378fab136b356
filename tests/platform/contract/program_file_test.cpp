/*
 * Writes small PE and ELF files to a temporary directory and checks what check_program_file and
 * has_certificate_table conclude from their headers. Most cases take the default bytes of
 * test::pe_file or test::elf_file and change a field or two, so a refusal can be traced to that
 * change. Refusals are compared as whole texts, so rewording a message means editing the tables
 * here. The last test turns to a program from the build itself.
 */
#include "platform/program_file.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/path_text.hpp"
#include "support/program_headers.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::platform {
namespace {

using test::ElfFields;
using test::PeFields;

struct Case {
    const char* what;
    std::string bytes;
    std::string refusal;  // empty: accepted
};

// All cases reuse one path, so the verdict varies with the bytes alone. Matching the whole of
// chain() means that an added outer context fails a case too.
void expect_cases(const ProgramKind& kind, const std::vector<Case>& cases) {
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(dir / "Kestrum.exe", c.bytes);
        const auto st = check_program_file(dir / "Kestrum.exe", kind);
        if (c.refusal.empty()) {
            EXPECT_TRUE(st) << st.error().chain();
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().chain(), c.refusal);
        }
    }
}

// Overwrites as many bytes as text has, so later offsets stay put. The replaced range must lie
// within bytes, or the string grows or replace throws.
std::string with_text(std::string bytes, std::size_t at, std::string_view text) {
    bytes.replace(at, text.size(), text);
    return bytes;
}

// The 32-bit x86 case changes both machine and magic and expects the machine message, so the
// machine is judged before the magic.
TEST(ProgramFile, WindowsGraphicalX64Only) {
    const std::string pe = test::pe_file();
    // 64 + 94 leaves room for the 24 bytes before the optional header and for that header up to
    // the end of its subsystem field (68 + 2). In the text of x's, the four offset bytes at 0x3c
    // read as 0x78787878, which is 2021161080. With 0xfffffff0, adding a header size in 32 bits
    // would wrap to a small number and seem to fit.
    expect_cases(kWindowsX64, {
        {"PE32+ graphical", pe, ""},
        {"headers only, nothing after them", test::pe_file({.pe_offset = 64, .size = 64 + 94}), ""},
        {"console", test::pe_file({.subsystem = 3}), "a console program, not a graphical one"},
        {"native subsystem", test::pe_file({.subsystem = 1}), "a Windows program of subsystem 1, not a graphical one"},
        {"32-bit x86", test::pe_file({.machine = 0x14c, .magic = 0x10b}),
         "a Windows program for another machine (0x14c, 32-bit x86), not for Windows x86-64"},
        {"ARM64", test::pe_file({.machine = 0xaa64}),
         "a Windows program for another machine (0xaa64, ARM64), not for Windows x86-64"},
        {"PE32 on x86-64", test::pe_file({.magic = 0x10b}),
         "not a 64-bit Windows program (PE32+): its optional header's magic is 0x10b"},
        {"a DLL", test::pe_file({.characteristics = 0x2022}), "a Windows library (DLL), not a program"},
        {"no optional header", test::pe_file({.optional_header_size = 0}),
         "not a Windows program: its optional header is too short"},
        {"an ELF program", test::elf_file(), "not a Windows program: it is an ELF file (a Linux or Unix program)"},
        {"a shell script", "#!/bin/sh\necho hi\n", "not a Windows program: it is a script (it starts with #!)"},
        {"empty", "", "not a Windows program: it is empty"},
        {"other bytes", "<!DOCTYPE html>", "not a Windows program: it starts with 3c 21 44 4f"},
        {"a script starting with MZ", "MZ=1; echo $MZ\n",
         "not a Windows program: it starts with MZ but is only 15 bytes long"},
        {"text starting with MZ", "MZ" + std::string(200, 'x'),
         "not a Windows program: its PE header (at offset 2021161080) does not fit in the file (202 bytes)"},
        {"truncated in the PE header", pe.substr(0, 0x80 + 60),
         "not a Windows program: its PE header (at offset 128) does not fit in the file (188 bytes)"},
        {"offset past the end", test::pe_file({.pe_offset = 0xfffffff0}),
         "not a Windows program: its PE header (at offset 4294967280) does not fit in the file (1024 bytes)"},
        {"an MS-DOS program", with_text(pe, 0x80, "NE"),
         "not a Windows program: no PE signature at offset 128 (an MS-DOS program?)"},
    });
}

// The cut at 18 bytes falls after the 16 identification bytes and the two-byte type, just before
// the machine field.
TEST(ProgramFile, LinuxElfOfTheMachine) {
    expect_cases(kLinuxX64, {
        {"position-independent executable", test::elf_file(), ""},
        {"fixed-address executable", test::elf_file({.type = 2}), ""},
        {"arm64", test::elf_file({.machine = 183}),
         "a Linux program for another machine (183, arm64), not for Linux x86-64"},
        {"object file", test::elf_file({.type = 1}), "an ELF file that is not a program (type 1)"},
        {"32-bit", test::elf_file({.elf_class = 1}), "a 32-bit ELF program, not a 64-bit one"},
        {"big-endian", test::elf_file({.data = 2}), "a big-endian ELF program, not a little-endian one"},
        {"cut short", test::elf_file().substr(0, 18), "not a Linux program: its ELF header is cut short"},
        {"a Windows program", test::pe_file(), "not a Linux program: it is a Windows or MS-DOS program"},
        {"a shell script", "#!/bin/sh\n", "not a Linux program: it is a script (it starts with #!)"},
    });
    expect_cases(kLinuxArm64, {
        {"arm64", test::elf_file({.machine = 183}), ""},
        {"x86-64", test::elf_file(), "a Linux program for another machine (62, x86-64), not for Linux arm64"},
    });
}

// The certificate table is the fifth data directory, after NumberOfRvaAndSizes (at 108 of the
// PE32+ optional header, which starts 24 bytes into the PE header).
TEST(ProgramFile, CertificateTableOfAWindowsProgram) {
    using test::program_bytes::put32;
    // The offsets assume the PE header at 0x80, the default of test::pe_file. Directory entries
    // take 8 bytes from 112 on, so the fifth starts at 128 + 24 + 112 + 32 = 296, with its size at
    // 300.
    const auto signed_pe = [](std::uint32_t directories, std::uint32_t table_size) {
        std::string s = test::pe_file();
        put32(s, 0x80 + 24 + 108, directories);
        put32(s, 0x80 + 24 + 112 + 4 * 8, 0x200);
        put32(s, 0x80 + 24 + 112 + 4 * 8 + 4, table_size);
        return s;
    };
    struct TableCase {
        const char* what;
        std::string bytes;
        std::optional<bool> has_table;  // none: refused
    };
    // With four directories the entry's bytes are still filled in, but the count rules them out,
    // so the answer is false and not a refusal. A 150-byte optional header is refused because the
    // fifth entry ends at 112 + 40 = 152.
    const std::vector<TableCase> cases = {
        {"a table", signed_pe(16, 0x1000), true},
        {"an empty table", signed_pe(16, 0), false},
        {"fewer than five directories", signed_pe(4, 0x1000), false},
        {"an optional header too short to hold the table", test::pe_file({.optional_header_size = 150}), std::nullopt},
        {"a file ending before the table", test::pe_file({.pe_offset = 64, .size = 64 + 94}), std::nullopt},
        {"a 32-bit program", test::pe_file({.magic = 0x10b}), std::nullopt},
        {"an ELF file", test::elf_file(), std::nullopt},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(dir / "Kestrum.exe", c.bytes);
        const auto has = has_certificate_table(dir / "Kestrum.exe");
        // Once both sides agree on having a value, a successful has means that c.has_table can be
        // dereferenced below.
        ASSERT_EQ(has.has_value(), c.has_table.has_value());
        if (has) {
            EXPECT_EQ(*has, *c.has_table);
        }
    }
}

TEST(ProgramFile, ThisBuildsProgramsPassAndAMissingFileFails) {
    // The stand-in is built like the launcher: a graphical program on Windows.
    const auto stand_in = path_from_utf8(STAND_IN_EXE);
    // Without a kind argument the check uses its default, which has to match the platform this
    // test was built for.
    const auto st = check_program_file(stand_in);
    EXPECT_TRUE(st) << st.error().chain();
    test::TempDir dir;
    test::write_file(dir / "launcher.exe", test::own_program_file("the rest"));
    EXPECT_TRUE(check_program_file(dir / "launcher.exe"));
    EXPECT_FALSE(check_program_file(dir / "missing.exe"));
}

}  // namespace
}  // namespace kestrum::platform
