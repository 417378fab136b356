/*
 * Carries out the platform layer's file, directory and lock operations with Linux system calls,
 * turning errno into an Error through os_error. One group of functions takes whole paths; the
 * methods of Directory work relative to a descriptor they hold, so a path component swapped later
 * cannot redirect them. Those methods take single names, checked by plain_name, and deeper paths
 * go through open_below one segment at a time. Truncating opens share create_fresh, which makes a
 * new file instead of emptying the old one. Writing a file and making its name durable are
 * separate steps: flush the file, then sync its directory.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/linux/dir_stream.hpp"
#include "platform/linux/ticks.hpp"

namespace kestrum::platform {

namespace {

// Makes the names in a directory durable, not the contents of the files. The parent_path of a bare
// name such as "a.txt" is empty, so an empty path stands for the current directory.
Status fsync_directory(const Path& dir) {
    const Descriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(os_error(errno));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    return {};
}

// One write may take only part of the data, so the loop advances by what was accepted: of 10 bytes
// with 4 written, it goes on at byte 4 with 6 left. A signal before anything was written just
// repeats the call. On failure, the part already written stays in the file.
Status write_fd(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Flushes and closes a freshly written file; the descriptor is closed whatever happens.
Status finish_new_file(Descriptor& out) {
    const int sync_rc = ::fsync(out.get());
    // Saved before the close, which may overwrite errno. If both steps fail, the flush error is
    // the one reported.
    const int sync_err = errno;
    const int close_err = out.close();
    if (sync_rc != 0) return fail(os_error(sync_err));
    if (close_err != 0) return fail(os_error(close_err));
    return {};
}

// Whether a link is described or its target depends on the caller: after lstat a link has `link`
// set and type Other, after stat `link` is false and the rest describes the target.
FileInfo info_from_stat(const struct stat& st) {
    FileInfo info;
    info.exists = true;
    info.link = S_ISLNK(st.st_mode);
    info.type = S_ISREG(st.st_mode) ? FileType::Regular : S_ISDIR(st.st_mode) ? FileType::Directory : FileType::Other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modified = linux_detail::ticks_from_timespec(st.st_mtim);
    return info;
}

Error link_error() { return Error("a symbolic link or junction is in the way", ErrorKind::Link); }

// The error of a failed open of `name` inside `dir` with O_NOFOLLOW: a link there is reported as
// such, whatever code the system chose for it.
Error open_error(int dir, const char* name, int code) {
    // Opening a link with O_NOFOLLOW gives ELOOP, but together with O_DIRECTORY it gives ENOTDIR,
    // which a regular file gives as well. The second look at the name tells the two apart; if it
    // fails or finds no link, the original code is reported.
    if (code == ELOOP || code == ENOTDIR || code == EMLINK) {
        struct stat st {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return link_error();
    }
    return os_error(code);
}

// A single segment: no separator, not empty, not "." or "..".
bool plain_name(const Path& name) {
    const std::string& s = name.native();
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

Error not_a_plain_name() { return os_error(EINVAL); }

// O_NOFOLLOW guards only the last component of a path, which is why open_below opens one segment
// at a time with these flags.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// A missing path is a success with `exists` false, not an error. ENOTDIR counts as missing too:
// for "a/b" where "a" is a regular file, nothing can exist at that path. Other failures, such as a
// denied search permission, stay errors.
Result<FileInfo> file_info(const Path& path, Follow follow) {
    struct stat st {};
    const int rc = follow == Follow::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
        return fail(os_error(errno));
    }
    return info_from_stat(st);
}

// Device and inode together identify a file, so two hard links, or a link and its target, compare
// equal. False also covers a path that cannot be examined, so it does not prove that the files
// differ.
bool same_file(const Path& a, const Path& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Refuses a link as the last component, while links earlier in the path are still followed. The
// object keeps the path as it was given, even when empty.
Result<Directory> Directory::open(const Path& path) {
    const Path p = path.empty() ? Path(".") : path;
    Descriptor fd(::open(p.c_str(), kDirFlags));
    if (!fd.valid()) {
        const int code = errno;
        // The code is kept first because lstat may overwrite errno.
        struct stat st {};
        if ((code == ELOOP || code == ENOTDIR) && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return fail(link_error());
        }
        return fail(os_error(code));
    }
    return Directory(std::move(fd), path);
}

// Walks from this directory down to `relative`, holding a descriptor for the level reached so that
// no step resolves a longer path again. With Create::Yes missing levels are made on the way, and
// those stay behind if a later segment fails. An empty path gives a second handle to the same
// directory.
Result<Directory> Directory::open_below(const Path& relative, Create create) const {
    if (relative.is_absolute()) return fail(not_a_plain_name());
    // The walk starts on a duplicate because each step closes the level it leaves; this object's
    // own descriptor must stay open.
    Descriptor fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) return fail(os_error(errno));
    for (const Path& segment : relative) {
        if (segment.empty()) continue;  // a trailing separator
        if (!plain_name(segment)) return fail(not_a_plain_name());
        Descriptor next(::openat(fd.get(), segment.c_str(), kDirFlags));
        if (!next.valid() && errno == ENOENT && create == Create::Yes) {
            // EEXIST means someone else made the name in between. That is fine if it is a
            // directory, which the open that follows decides, still refusing a link.
            if (::mkdirat(fd.get(), segment.c_str(), 0755) != 0 && errno != EEXIST) return fail(os_error(errno));
            next.reset(::openat(fd.get(), segment.c_str(), kDirFlags));
        }
        if (!next.valid()) return fail(open_error(fd.get(), segment.c_str(), errno));
        // The move closes the parent, so at most two levels are open at a time, however deep the
        // path.
        fd = std::move(next);
    }
    return Directory(std::move(fd), path_ / relative);
}

// Describes a link itself, never its target. A missing name is a success with `exists` false.
Result<FileInfo> Directory::info(const Path& name) const {
    if (!plain_name(name)) return fail(not_a_plain_name());
    struct stat st {};
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return FileInfo{};
        return fail(os_error(errno));
    }
    return info_from_stat(st);
}

// An existing file at `to_name` is replaced in one step, and a link at `name` is moved itself.
// Both directories must be on the same file system, otherwise the call fails with EXDEV. Nothing
// is flushed here; sync on the directories makes the change durable.
Status Directory::rename(const Path& name, const Directory& to, const Path& to_name) const {
    if (!plain_name(name) || !plain_name(to_name)) return fail(not_a_plain_name());
    if (::renameat(fd_.get(), name.c_str(), to.fd_.get(), to_name.c_str()) != 0) return fail(os_error(errno));
    return {};
}

// Unlike rename, this never replaces: an existing `to_name` fails with EEXIST.
Status Directory::link(const Path& name, const Directory& to, const Path& to_name) const {
    if (!plain_name(name) || !plain_name(to_name)) return fail(not_a_plain_name());
    // Without AT_SYMLINK_FOLLOW a link is linked itself.
    if (::linkat(fd_.get(), name.c_str(), to.fd_.get(), to_name.c_str(), 0) != 0) return fail(os_error(errno));
    return {};
}

// The zero flags make unlinkat refuse directories; a link is removed itself and its target stays.
Status Directory::remove_file(const Path& name) const {
    if (!plain_name(name)) return fail(not_a_plain_name());
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return fail(os_error(errno));
    return {};
}

// Flushes this directory's entries, so created, renamed or removed names survive a crash. File
// contents need sync_file or File::flush.
Status Directory::sync() const {
    if (::fsync(fd_.get()) != 0) return fail(os_error(errno));
    return {};
}

// A read-only descriptor is enough for fsync, which flushes the file's data whichever descriptor
// wrote it.
Status Directory::sync_file(const Path& name) const {
    if (!plain_name(name)) return fail(not_a_plain_name());
    const Descriptor fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail(open_error(fd_.get(), name.c_str(), errno));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    return {};
}

// Flushes the whole file system that holds `path`, not just that file, so one call can stand in
// for many single flushes.
Status sync_file_system(const Path& path) {
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(os_error(errno));
    if (::syncfs(fd.get()) != 0) return fail(os_error(errno));
    return {};
}

// Readers of `to` see either the old file or the new one, never a mixture. The contents of `from`
// are not flushed here, so a caller that needs them durable must do that before the rename.
Status replace_file(const Path& from, const Path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error(errno));
    // The rename is only durable once the directory entry is on disk. The rename has happened
    // either way, so a failing flush must not be reported as a failed rename: callers would then
    // "undo" a move that took place.
    (void)fsync_directory(to.parent_path());
    return {};
}

// A directory that already exists is success, so the call can be repeated.
Status create_directory_tree(const Path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(os_error(ec.value()));
    return {};
}

// Unlike Directory::remove_file, this also removes an empty directory, because ::remove falls back
// to rmdir. A link is removed itself.
Status remove_file(const Path& path) {
    if (::remove(path.c_str()) != 0) return fail(os_error(errno));
    return {};
}

// A path that does not exist is success. After a failure part of the tree may already be gone.
Status remove_tree(const Path& path) {
    // std::filesystem::remove_all removes links themselves and never descends through them.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(os_error(ec.value()));
    return {};
}

// Uses f_bavail, the blocks open to unprivileged users, rather than f_bfree, which includes the
// reserve for root. The count is in units of f_frsize: 1000 blocks of 4096 bytes are 4096000
// bytes. Both factors are widened first so that the product is computed in 64 bits.
Result<std::uint64_t> free_space(const Path& path) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) return fail(os_error(errno));
    return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

// Sets the mode to exactly 0755 whatever it was before, unlike allow_execution, which only adds
// bits.
Status mark_executable(const Path& path) {
    if (::chmod(path.c_str(), 0755) != 0) return fail(os_error(errno));
    return {};
}

Result<std::string> read_file(const Path& path, std::uint64_t limit) {
    KS_TRY_ASSIGN(File file, File::open(path, File::Mode::Read));
    std::string out;
    // Sized from the file's length: growing by doubling would hold up to twice a large document.
    const auto info = file_info(path, Follow::Yes);
    // The length is only a hint for the reservation. The loop below reads to the real end, so a
    // file that grows meanwhile, or reports size 0 as those in /proc do, is still read whole.
    if (info && info->is_regular() && info->size <= limit) out.reserve(static_cast<std::size_t>(info->size));
    char buf[65536];
    for (;;) {
        KS_TRY_ASSIGN(const std::size_t n, file.read(std::as_writable_bytes(std::span(buf))));
        if (n == 0) return out;
        // Checked before appending, so the result never exceeds the limit, while a file of exactly
        // `limit` bytes passes. With a limit of 100 and 90 bytes held, a read of 20 fails.
        if (out.size() + n > limit) return fail("file is too large: " + path.string());
        out.append(buf, n);
    }
}

namespace {

// A new, empty file at `name` inside `dir` (AT_FDCWD: a path), in place of a regular file that had
// the name: that one is unlinked first, so that neither a second hard link of an outside file nor a
// file someone keeps open receives what is written. Creating exclusively never follows a link; a
// link found at the name is refused, and so is a directory.
Result<Descriptor> create_fresh(int dir, const char* name) {
    // A name someone keeps planting again wins only a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        Descriptor fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.valid()) return fd;
        if (errno != EEXIST) return fail(os_error(errno));
        struct stat st {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The file vanished between the two calls, so the name is free and creation is tried
            // again.
            if (errno == ENOENT) continue;
            return fail(os_error(errno));
        }
        if (S_ISLNK(st.st_mode)) return fail(link_error());
        if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
        // ENOENT here means someone else removed it first, which serves as well. The next round
        // creates the file, exclusively again.
        if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return fail(os_error(errno));
    }
    return fail(os_error(EEXIST));
}

int open_flags(File::Mode mode) {
    switch (mode) {
        case File::Mode::Read: return O_RDONLY | O_CLOEXEC;
        case File::Mode::Append: return O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
        // Both File::open overloads send Truncate to create_fresh before asking for flags.
        case File::Mode::Truncate: break;  // created fresh instead
    }
    return O_WRONLY | O_CLOEXEC;
}

}  // namespace

// Read follows links, while Append and Truncate refuse one as the last component.
Result<File> File::open(const Path& path, Mode mode) {
    if (mode == Mode::Truncate) {
        KS_TRY_ASSIGN(Descriptor fd, create_fresh(AT_FDCWD, path.c_str()));
        return File(std::move(fd));
    }
    Descriptor fd(::open(path.c_str(), open_flags(mode), 0644));
    if (!fd.valid()) return fail(os_error(errno));
    if (mode == Mode::Read) {
        // Reading a directory fails late and oddly on Linux; refuse it as Windows would.
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
    }
    return File(std::move(fd));
}

Result<File> File::open(const Directory& dir, const Path& name, Mode mode) {
    if (!plain_name(name)) return fail(not_a_plain_name());
    if (mode == Mode::Truncate) {
        KS_TRY_ASSIGN(Descriptor fd, create_fresh(dir.fd_.get(), name.c_str()));
        return File(std::move(fd));
    }
    // O_NOFOLLOW is added for every mode here, so even reading refuses a link, unlike the overload
    // that takes a path.
    Descriptor fd(::openat(dir.fd_.get(), name.c_str(), open_flags(mode) | O_NOFOLLOW, 0644));
    if (!fd.valid()) return fail(open_error(dir.fd_.get(), name.c_str(), errno));
    if (mode == Mode::Read) {
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
    }
    return File(std::move(fd));
}

// Asks the open file, not its name, so a rename cannot change which file is counted. More than 1
// means another name shares the contents; 0 means the last name is gone.
Result<std::uint64_t> File::link_count() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(os_error(errno));
    return static_cast<std::uint64_t>(st.st_nlink);
}

// May return fewer bytes than the buffer holds; for a non-empty buffer 0 means end of file.
Result<std::size_t> File::read(std::span<std::byte> buf) {
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(os_error(errno));
    }
}

// Fills the whole buffer or fails, and pread leaves the position used by read untouched. Asked for
// 100 bytes at offset 50 and given 60, it goes on at offset 110 for the remaining 40. After an
// error the buffer may be partly filled.
Status File::read_exact_at(std::uint64_t offset, std::span<std::byte> buf) {
    while (!buf.empty()) {
        const ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) return fail("unexpected end of file");
        buf = buf.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Status File::write_all(std::span<const std::byte> data) {
    return write_fd(fd_.get(), reinterpret_cast<const char*>(data.data()), data.size());
}

Status File::flush() {
    if (::fsync(fd_.get()) != 0) return fail(os_error(errno));
    return {};
}

// Offset 0 with length 0 covers the whole file. This only starts writing dirty pages to disk, so a
// later flush has less to wait for; it makes nothing durable, and flush is still needed.
void File::start_writeback() { (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE); }

// Lets the caller see a close error, which the destructor would drop. The descriptor is given up
// even on failure, so a second call finds nothing to close and succeeds.
Status File::close() {
    if (const int err = fd_.close(); err != 0) return fail(os_error(err));
    return {};
}

Result<std::vector<DirEntry>> list_directory(const Path& dir) {
    const linux_detail::DirStream d(::opendir(dir.c_str()));
    if (!d.valid()) return fail(os_error(errno));
    std::vector<DirEntry> out;
    for (;;) {
        // readdir returns null both at the end and on error, and only errno tells them apart. It
        // is cleared in every round because file_info may have set it.
        errno = 0;
        const struct dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return fail(os_error(errno));
            return out;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        KS_TRY_ASSIGN(const FileInfo info, file_info(dir / name, Follow::No));
        // An entry removed since readdir returned it is left out rather than failing the listing.
        if (!info.exists) continue;
        out.push_back(DirEntry{std::string(name), info});
    }
}

// Fails if `link` already exists. A symbolic link at `existing` is linked itself, not its target.
Status create_hard_link(const Path& existing, const Path& link) {
    if (::link(existing.c_str(), link.c_str()) != 0) return fail(os_error(errno));
    return {};
}

Status copy_file(const Path& from, const Path& to) {
    const Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return fail(os_error(errno));
    // O_EXCL makes an existing target an error, so the unlink further down can only concern a file
    // this call created.
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out.valid()) return fail(os_error(errno));
    // A copy-on-write clone costs neither time nor space where the file system offers it.
    if (::ioctl(out.get(), FICLONE, in.get()) == 0) return finish_new_file(out);
    // The lambda gives the early returns, including those inside KS_TRY, one place to meet, so a
    // copy that fails partway is unlinked before the error goes back.
    const auto copied = [&]() -> Status {
        char buf[1 << 16];
        for (;;) {
            const ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(os_error(errno));
            }
            if (n == 0) return finish_new_file(out);
            KS_TRY(write_fd(out.get(), buf, static_cast<std::size_t>(n)));
        }
    }();
    if (!copied) ::unlink(to.c_str());
    return copied;
}

// The file is created with 0600 rather than narrowed later, so other users cannot open it even for
// a moment. An existing file is an error and stays untouched.
Status create_private_file(const Path& path, std::string_view content) {
    Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) return fail(os_error(errno));
    const auto written = [&]() -> Status {
        // The creation mode is narrowed by the umask; this makes it exactly owner read and write.
        if (::fchmod(out.get(), 0600) != 0) return fail(os_error(errno));
        KS_TRY(write_fd(out.get(), content.data(), content.size()));
        return finish_new_file(out);
    }();
    if (!written) ::unlink(path.c_str());
    return written;
}

// Has three outcomes: the lock, an empty optional when someone else holds it, or an error. The
// file is created if missing and its contents are left alone. The returned FileLock owns the
// descriptor, and closing that releases the lock; the file itself remains.
Result<std::optional<FileLock>> FileLock::try_acquire(const Path& path) {
    // Never through a link: one planted at the name would have the file created where it leads.
    Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        const int code = errno;
        struct stat st {};
        if (code == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(link_error());
        return fail(os_error(code));
    }
    // flock locks belong to the open file, so a second acquire in the same process is refused too.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // LOCK_NB makes flock return at once instead of waiting; a lock held elsewhere is an
        // expected answer, not a failure.
        if (errno == EWOULDBLOCK) return std::optional<FileLock>();
        return fail(os_error(errno));
    }
    return std::optional<FileLock>(FileLock(std::move(fd)));
}

}  // namespace kestrum::platform
