/*
 * Turns argument lists into Windows command lines and back, starts programs through shell_open,
 * and looks for a running process by its image. Quoting and splitting are two halves of one
 * backslash rule, so a change to either needs the matching change in the other. A launch joins the
 * arguments once and hands the same string to shell_open for each instance. The process check
 * filters the result of list_processes by file name, then by full path.
 */
#include "platform/launch.hpp"

#include "common/text.hpp"
#include "platform/process.hpp"
#include "common/path_text.hpp"

namespace kestrum::platform {

namespace {

using std::filesystem::path;

// Windows reports a snapshot failure this way, and the page shows it as is.
constexpr const char* kSnapshotFailed = "CreateToolhelp32Snapshot returned an invalid handle";

// Falls back to the path as given when it cannot be resolved, for example because the file is
// gone.
path canonical_or_given(const path& p) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(p, ec);
    return ec ? p : canonical;
}

}  // namespace

std::string quote_windows_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character shows whether they matter: one
        // backslash before a quote is written as 2 * 1 + 1 = 3, then the quote; before any other
        // character it stays one.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        out += c;
        backslashes = 0;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const auto blank = [&](std::size_t at) { return line[at] == ' ' || line[at] == '\t'; };
    for (;;) {
        while (i < line.size() && blank(i)) ++i;
        if (i == line.size()) return args;
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // Three backslashes and a quote give 3 / 2 = 1 backslash and, as one is left over,
                // a literal quote.
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    // Two quotes inside a quoted part stand for one, and the part stays open.
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
                continue;
            }
            arg.append(backslashes, '\\');
            if (i == line.size() || (!quoted && blank(i))) break;
            arg += line[i++];
        }
        // Reached for "" as well, which yields an empty argument.
        args.push_back(std::move(arg));
    }
}

std::string build_parameters(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        out += quote_windows_argument(args[i]);
    }
    return out;
}

Status launch_program(const path& program, const std::vector<std::string>& args, const path& working_dir, int count) {
    const std::string parameters = build_parameters(args);
    for (int i = 0; i < count; ++i) {
        const int code = shell_open(program, parameters, working_dir);
        if (code <= 32) {
            return fail("cannot launch " + path_to_utf8(program),
                        Error("Windows could not start " + path_to_utf8(program) + " (ShellExecute error " +
                              std::to_string(code) + ")"));
        }
    }
    return {};
}

Result<bool> is_client_running(const path& exe) {
    const std::string name = path_to_utf8(exe.filename());
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return false;
    const std::string wanted = ascii_lowercase(path_to_utf8(canonical_or_given(exe)));

    auto processes = list_processes();
    if (!processes) return fail(kSnapshotFailed);
    for (const auto& process : *processes) {
        if (!process.image_path || !equals_ignore_ascii_case(process.exe_name, name)) continue;
        if (ascii_lowercase(process.image_path->string()) == wanted) return true;
    }
    return false;
}

}  // namespace kestrum::platform
