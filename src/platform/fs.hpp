#pragma once
// File-system operations: the one place that talks to the operating system about files. Every
// failure is the operating system's error (platform/error.hpp); none names a path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/handle.hpp"

namespace kestrum::platform {

using Path = std::filesystem::path;

enum class FileType : std::uint8_t { Regular, Directory, Other };

struct FileInfo {
    bool exists = false;
    FileType type = FileType::Other;
    // A name-surrogate link (symbolic link or junction); only reported when links are not followed.
    bool link = false;
    std::uint64_t size = 0;
    // Last-write time in 100-nanosecond units since 1601-01-01 UTC (0 for earlier times).
    std::uint64_t modified = 0;

    bool is_regular() const { return exists && !link && type == FileType::Regular; }
    bool is_directory() const { return exists && !link && type == FileType::Directory; }
};

enum class Follow : bool { No = false, Yes = true };

// Whether two paths name the same file (links followed): the same text, a link, or a second hard
// link. False when either cannot be reached.
bool same_file(const Path& a, const Path& b);

// Metadata of a path. A path that does not exist (or whose parent is not a directory) is not an
// error: the result has exists == false.
Result<FileInfo> file_info(const Path& path, Follow follow);

// Moves `from` onto `to`, replacing it, and makes the rename durable before returning.
Status replace_file(const Path& from, const Path& to);

// Makes everything already written to the file system that holds `path` durable: one flush for
// many files instead of one per file. Where the system allows it only to administrators (Windows)
// this is ErrorKind::Unsupported, and the caller flushes files and directories one by one.
Status sync_file_system(const Path& path);

// Creates a directory and every missing parent; an existing directory is fine.
Status create_directory_tree(const Path& path);
// Removes a file, or an empty directory. A missing path is an error (ErrorKind::NotFound).
Status remove_file(const Path& path);
// Removes a directory tree without following links inside it. A missing path is fine.
Status remove_tree(const Path& path);

// The bytes an unprivileged writer can still store on the file system that holds `path`.
Result<std::uint64_t> free_space(const Path& path);

// Lets a downloaded program be started: Windows runs any file, Linux needs the execute bits.
Status mark_executable(const Path& path);

// The whole content of a file; a file longer than `limit` bytes is "file is too large: {path}".
Result<std::string> read_file(const Path& path, std::uint64_t limit);

// An exclusive lock on a lock file, held until destruction (or the process's end, however it
// ends). The lock file itself is left in place.
class FileLock {
public:
    // Creates the file when missing and takes the lock without waiting; nullopt when another
    // holder has it. A link at the path is refused (ErrorKind::Link), never followed.
    static Result<std::optional<FileLock>> try_acquire(const Path& path);

private:
    explicit FileLock(Descriptor handle) : handle_(std::move(handle)) {}
    Descriptor handle_;
};

class Directory;

// An open file, closed on destruction.
class File {
public:
    enum class Mode { Read, Truncate, Append };

    // Opens a file. Truncate gives a new, empty file: a regular file that had the name is removed
    // first and the new one created exclusively, so that a second hard link of an outside file
    // planted at the name is never written through. Append opens the file that is there, creating
    // it when missing; a caller that must not add to a file with other names asks link_count().
    // Both fail on a symbolic link at the path itself (ErrorKind::Link) and on a directory.
    static Result<File> open(const Path& path, Mode mode);
    // Opens a name inside an open directory; a link there is never followed, in any mode.
    static Result<File> open(const Directory& dir, const Path& name, Mode mode);

    File() = default;

    // Reads up to buf.size() bytes; 0 means end of file.
    Result<std::size_t> read(std::span<std::byte> buf);
    // Reads exactly buf.size() bytes at an offset, without moving the file position; a file that
    // ends before that is an "unexpected end of file" error.
    Status read_exact_at(std::uint64_t offset, std::span<std::byte> buf);
    Status write_all(std::span<const std::byte> data);
    Status write_all(std::string_view text) {
        return write_all(std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()));
    }
    // Flushes the file's data and metadata to the disk.
    Status flush();
    // Asks the system to start writing what was written so far to the disk, without waiting, so
    // that a later flush has less left to wait for. Only a hint: nothing is reported, and Windows,
    // which has no such request, ignores it.
    void start_writeback();
    Status close();

    // How many names the open file has: more than one means that another name (a hard link,
    // maybe outside the launcher's folders) sees every byte written here.
    Result<std::uint64_t> link_count() const;

    bool is_open() const { return fd_.valid(); }

private:
    explicit File(Descriptor fd) : fd_(std::move(fd)) {}
    Descriptor fd_;
};

enum class Create : bool { No = false, Yes = true };

// An open directory, and the operations on the names inside it. Reaching a directory through one
// of these never follows a link: each directory on the way is opened by its name inside the one
// before it, and a link there fails with ErrorKind::Link. Once open, the directory stays the one
// that was checked: replacing it, or one above it, by a link cannot send an operation elsewhere.
// Safe to use from several threads.
class Directory {
public:
    // Opens a directory whose path is trusted up to its last segment; that segment must not be a
    // link.
    static Result<Directory> open(const Path& path);

    Directory() = default;

    // Opens the directory at a relative path below this one (empty: this one again), segment by
    // segment; a missing segment is ErrorKind::NotFound, or created with Create::Yes.
    Result<Directory> open_below(const Path& relative, Create create) const;

    // Metadata of one name in this directory, not following a link; a missing name has
    // exists == false.
    Result<FileInfo> info(const Path& name) const;
    // Moves a name of this directory onto a name of `to`, replacing a file there; the change is
    // durable only after sync() of both directories.
    Status rename(const Path& name, const Directory& to, const Path& to_name) const;
    // Gives the file `name` (a link itself, never its target) a second name in `to` on the same
    // volume: a hard link. Never replaces an existing `to_name`. Fails where the file system has no
    // hard links (FAT, exFAT).
    Status link(const Path& name, const Directory& to, const Path& to_name) const;
    // Removes a file (or a link itself); a missing name is ErrorKind::NotFound.
    Status remove_file(const Path& name) const;
    // Flushes the directory's entries to the disk.
    Status sync() const;
    // Flushes the content of a file in this directory to the disk, not following a link.
    Status sync_file(const Path& name) const;

    // The path it was opened by, for messages.
    const Path& path() const { return path_; }
    bool is_open() const { return fd_.valid(); }

private:
    friend class File;
    Directory(Descriptor fd, Path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    Descriptor fd_;
    Path path_;
};

// One entry of a directory listing.
struct DirEntry {
    std::string name;
    // The entry itself: a link is reported as a link, never followed.
    FileInfo info;
};

// The entries of a directory, without "." and "..", in no particular order. An entry that
// disappears while the directory is read is left out.
Result<std::vector<DirEntry>> list_directory(const Path& dir);

// Gives the existing file `existing` a second name `link`; an existing `link` is an error, and so
// are another volume and a file system without hard links.
Status create_hard_link(const Path& existing, const Path& link);

// Copies a file's content into a new file `to`, flushed to disk; an existing `to` is an error, and
// a failed copy leaves no `to` behind.
Status copy_file(const Path& from, const Path& to);

// Creates a new file that only its owner may read and write, holding `content`, flushed to disk;
// an existing path is an error, and a failed write leaves no file behind.
Status create_private_file(const Path& path, std::string_view content);

}  // namespace kestrum::platform
