/*
 * Decides from a file's leading headers whether it is a program of a wanted format and machine.
 * check_program_file reads up to 64 bytes and passes them to the Windows or the Linux check; the
 * Windows one follows the offset found there to a second header and reads that too. Each check
 * runs from the general to the specific, so the first mismatch gives the reason for refusal, and a
 * length is established before the fields behind it are read. has_certificate_table walks the same
 * Windows headers on its own, further in, to reach one directory entry.
 */
#include "platform/program_file.hpp"

#include <array>
#include <span>
#include <string>

#include "common/path_text.hpp"
#include "platform/fs.hpp"

namespace kestrum::platform {

namespace {

using Bytes = std::span<const std::uint8_t>;

// The MS-DOS header ends at 64 bytes, with the PE header's offset in its last four.
constexpr std::size_t kDosHeaderBytes = 64;
constexpr std::size_t kPeOffsetField = 0x3c;
// From the PE signature to the optional header's Subsystem field, inclusive: the signature (4),
// the file header (20) and the optional header up to Subsystem (68 + 2).
constexpr std::size_t kPeHeadBytes = 4 + 20 + 70;
// e_ident (16), e_type (2), e_machine (2).
constexpr std::size_t kElfHeadBytes = 20;

// Builds the value byte by byte, so neither the host's byte order nor alignment matters: 64 86
// gives 0x8664. There is no bounds check; the caller must know that at + 1 is inside the span.
std::uint16_t le16(Bytes b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(Bytes b, std::size_t at) {
    // The upper half is widened to unsigned before the shift, so a set top bit cannot overflow a
    // signed int.
    return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

bool starts_with(Bytes b, std::string_view prefix) {
    // A span shorter than the prefix is a plain mismatch, so callers may pass a file of any
    // length, even an empty one.
    if (b.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (b[i] != static_cast<std::uint8_t>(prefix[i])) return false;
    }
    return true;
}

// What the first bytes say the file is, for a refusal: the other system's program, a script, or
// the bytes themselves.
std::string what_it_starts_with(Bytes head) {
    if (head.empty()) return "it is empty";
    if (starts_with(head, "\x7f" "ELF")) return "it is an ELF file (a Linux or Unix program)";
    if (starts_with(head, "MZ")) return "it is a Windows or MS-DOS program";
    if (starts_with(head, "#!")) return "it is a script (it starts with #!)";
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string shown;
    // Shows at most four bytes, fewer for a shorter file: one beginning 25 50 44 46 reads "it
    // starts with 25 50 44 46".
    for (std::size_t i = 0; i < head.size() && i < 4; ++i) {
        if (i > 0) shown += ' ';
        shown += kDigits[head[i] >> 4];
        shown += kDigits[head[i] & 15];
    }
    return "it starts with " + shown;
}

std::string hex16(std::uint16_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "0x";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const auto digit = (value >> shift) & 15;
        // Leading zeros are skipped until the first nonzero digit, but the last digit is written
        // regardless. So 0x014c gives "0x14c", and 0 gives "0x0" rather than a bare "0x".
        if (digit != 0 || started || shift == 0) {
            out += kDigits[digit];
            started = true;
        }
    }
    return out;
}

std::string windows_machine(std::uint16_t machine) {
    switch (machine) {
        case 0x14c: return hex16(machine) + ", 32-bit x86";
        case 0x8664: return hex16(machine) + ", x86-64";
        case 0xaa64: return hex16(machine) + ", ARM64";
        case 0x1c4: return hex16(machine) + ", ARM";
        default: return hex16(machine);
    }
}

// Decimal here, where windows_machine writes hexadecimal: each follows the way ProgramKind's
// constants are written for its format.
std::string elf_machine(std::uint16_t machine) {
    switch (machine) {
        case 3: return "3, 32-bit x86";
        case 62: return "62, x86-64";
        case 183: return "183, arm64";
        case 40: return "40, ARM";
        default: return std::to_string(machine);
    }
}

Status check_windows(File& file, std::uint64_t size, Bytes head, const ProgramKind& kind) {
    if (!starts_with(head, "MZ")) return fail("not a Windows program: " + what_it_starts_with(head));
    if (head.size() < kDosHeaderBytes) {
        return fail("not a Windows program: it starts with MZ but is only " + std::to_string(size) + " bytes long");
    }
    const std::uint64_t pe_offset = le32(head, kPeOffsetField);
    // Comparing the offset first keeps the subtraction from wrapping below zero. The header needs
    // 94 bytes, so in a file of 1,000 bytes an offset of 906 just fits and 907 is refused.
    if (pe_offset > size || size - pe_offset < kPeHeadBytes) {
        return fail("not a Windows program: its PE header (at offset " + std::to_string(pe_offset) +
                    ") does not fit in the file (" + std::to_string(size) + " bytes)");
    }
    std::array<std::uint8_t, kPeHeadBytes> pe{};
    KS_TRY(file.read_exact_at(pe_offset, std::as_writable_bytes(std::span(pe))));
    const Bytes b(pe);
    // The length is given explicitly because the signature contains zero bytes; built from the
    // literal alone, the view would end after "PE".
    if (!starts_with(b, std::string_view("PE\0\0", 4))) {
        return fail("not a Windows program: no PE signature at offset " + std::to_string(pe_offset) +
                    " (an MS-DOS program?)");
    }
    const std::uint16_t machine = le16(b, 4);
    if (machine != kind.machine) {
        return fail("a Windows program for another machine (" + windows_machine(machine) + "), not for " +
                    std::string(kind.name));
    }
    constexpr std::uint16_t kDll = 0x2000;
    // Offset 22 is the file header's Characteristics field: 4 bytes of signature plus 18. A DLL
    // has the same signature and machine as a program, so only this flag tells them apart.
    if ((le16(b, 22) & kDll) != 0) return fail("a Windows library (DLL), not a program");
    // The header's declared size must cover Subsystem, which ends at 68 + 2 = 70. The bytes are in
    // the buffer either way, but with a smaller size they would belong to whatever follows the
    // header.
    if (le16(b, 20) < 70) return fail("not a Windows program: its optional header is too short");
    const std::uint16_t magic = le16(b, 24);
    if (magic != 0x20b) {
        return fail("not a 64-bit Windows program (PE32+): its optional header's magic is " + hex16(magic));
    }
    // The optional header starts at 24, so this reads bytes 92 and 93, the last two of the 94
    // fetched. Reading any later field means enlarging kPeHeadBytes first.
    const std::uint16_t subsystem = le16(b, 24 + 68);
    constexpr std::uint16_t kGui = 2, kConsole = 3;
    if (subsystem == kConsole) return fail("a console program, not a graphical one");
    if (subsystem != kGui) {
        return fail("a Windows program of subsystem " + std::to_string(subsystem) + ", not a graphical one");
    }
    return {};
}

Status check_linux(Bytes head, const ProgramKind& kind) {
    if (!starts_with(head, "\x7f" "ELF")) return fail("not a Linux program: " + what_it_starts_with(head));
    // The magic only proves four bytes; the fields below reach up to byte 19.
    if (head.size() < kElfHeadBytes) return fail("not a Linux program: its ELF header is cut short");
    constexpr std::uint8_t k64Bit = 2, kLittleEndian = 1;
    if (head[4] != k64Bit) return fail("a 32-bit ELF program, not a 64-bit one");
    // Has to come before the 16-bit fields, since le16 would read a big-endian file's type and
    // machine with their bytes swapped.
    if (head[5] != kLittleEndian) return fail("a big-endian ELF program, not a little-endian one");
    const std::uint16_t type = le16(head, 16);
    constexpr std::uint16_t kExecutable = 2, kPositionIndependent = 3;
    if (type != kExecutable && type != kPositionIndependent) {
        return fail("an ELF file that is not a program (type " + std::to_string(type) + ")");
    }
    const std::uint16_t machine = le16(head, 18);
    if (machine != kind.machine) {
        return fail("a Linux program for another machine (" + elf_machine(machine) + "), not for " +
                    std::string(kind.name));
    }
    return {};
}

}  // namespace

Result<bool> has_certificate_table(const std::filesystem::path& path) {
    // The PE32+ optional header's NumberOfRvaAndSizes is at 108, its data directories from 112, 8
    // bytes each; the certificate table is the fifth.
    constexpr std::size_t kDirectoryCount = 24 + 108, kCertificateTable = 24 + 112 + 4 * 8;
    // The count lies at 132 and the table's entry at 168, so 176 bytes from the signature reach
    // the end of the entry.
    constexpr std::size_t kBytes = kCertificateTable + 8;
    KS_TRY_ASSIGN(auto file, File::open(path, File::Mode::Read));
    KS_TRY_ASSIGN(const FileInfo info, file_info(path, Follow::Yes));
    std::array<std::uint8_t, kDosHeaderBytes> head{};
    if (info.size < head.size()) return fail("not a Windows program: " + path_to_utf8(path) + " is too short");
    KS_TRY(file.read_exact_at(0, std::as_writable_bytes(std::span(head))));
    const std::uint64_t pe_offset = le32(head, kPeOffsetField);
    if (!starts_with(head, "MZ") || pe_offset > info.size || info.size - pe_offset < kBytes) {
        return fail("not a Windows program with a PE32+ header: " + path_to_utf8(path));
    }
    std::array<std::uint8_t, kBytes> pe{};
    KS_TRY(file.read_exact_at(pe_offset, std::as_writable_bytes(std::span(pe))));
    const Bytes b(pe);
    // The magic matters for the offsets as well: a 32-bit optional header has its directories 16
    // bytes earlier. The declared size must be at least 176 - 24 = 152, or the entry would lie
    // outside the optional header.
    if (!starts_with(b, std::string_view("PE\0\0", 4)) || le16(b, 24) != 0x20b || le16(b, 20) < kBytes - 24) {
        return fail("not a Windows program with a PE32+ header: " + path_to_utf8(path));
    }
    // Entry 4 exists only when the count is 5 or more; with a count of 4 the bytes there are not a
    // directory entry and the answer is false. An entry holds an offset and then a size, and the
    // size, at + 4, is what is tested.
    return le32(b, kDirectoryCount) > 4 && le32(b, kCertificateTable + 4) != 0;
}

Status check_program_file(const std::filesystem::path& path, const ProgramKind& kind) {
    KS_TRY_ASSIGN(auto file, File::open(path, File::Mode::Read));
    KS_TRY_ASSIGN(const FileInfo info, file_info(path, Follow::Yes));
    if (!info.is_regular()) return fail("not a program: " + path_to_utf8(path) + " is not a file");
    std::array<std::uint8_t, kDosHeaderBytes> head{};
    // A file shorter than 64 bytes is read only as far as it goes, so a 10-byte script is still
    // reported as a script instead of failing the read.
    const std::size_t wanted = info.size < head.size() ? static_cast<std::size_t>(info.size) : head.size();
    KS_TRY(file.read_exact_at(0, std::as_writable_bytes(std::span(head.data(), wanted))));
    const Bytes start(head.data(), wanted);
    switch (kind.format) {
        case ProgramFormat::WindowsGui: return check_windows(file, info.size, start, kind);
        case ProgramFormat::LinuxElf: return check_linux(start, kind);
    }
    // Reached only when format holds a value outside the two enumerators.
    return fail("unknown program format");
}

}  // namespace kestrum::platform
