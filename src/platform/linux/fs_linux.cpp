#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fs.hpp"
#include "platform/linux/ticks.hpp"

namespace kestrum::platform {

namespace {

Status fsync_directory(const Path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(os_error(err));
    return {};
}

}  // namespace

Result<FileInfo> file_info(const Path& path, Follow follow) {
    struct stat st {};
    const int rc = follow == Follow::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    FileInfo info;
    if (rc != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return info;
        return std::unexpected(os_error(errno));
    }
    info.exists = true;
    info.link = S_ISLNK(st.st_mode);
    info.type = S_ISREG(st.st_mode) ? FileType::Regular : S_ISDIR(st.st_mode) ? FileType::Directory : FileType::Other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modified = linux_detail::ticks_from_timespec(st.st_mtim);
    return info;
}

Status rename_replace(const Path& from, const Path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
    // The rename is only durable once the directory entry is on disk. The rename has happened
    // either way, so a failing flush must not be reported as a failed rename: callers would then
    // "undo" a move that took place.
    (void)fsync_directory(to.parent_path());
    return {};
}

Status replace_file(const Path& from, const Path& to) {
    if (auto st = rename_replace(from, to); !st) return fail("cannot replace " + to.string(), std::move(st).error());
    return {};
}

Status create_directory_tree(const Path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    return {};
}

Status remove_file(const Path& path) {
    if (::remove(path.c_str()) != 0) return fail(os_error("cannot remove " + path.string(), errno));
    return {};
}

Status remove_tree(const Path& path) {
    // std::filesystem::remove_all removes links themselves and never descends through them.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(os_error("cannot remove " + path.string(), ec.value()));
    return {};
}

Status mark_executable(const Path& path) {
    if (::chmod(path.c_str(), 0755) != 0) return std::unexpected(os_error(errno));
    return {};
}

Result<std::string> read_file(const Path& path, std::uint64_t limit) {
    KS_TRY_ASSIGN(File file, File::open(path, File::Mode::Read));
    std::string out;
    // Sized from the file's length: growing by doubling would hold up to twice a large document.
    const auto info = file_info(path, Follow::Yes);
    if (info && info->is_regular() && info->size <= limit) out.reserve(static_cast<std::size_t>(info->size));
    char buf[65536];
    for (;;) {
        KS_TRY_ASSIGN(const std::size_t n, file.read(std::as_writable_bytes(std::span(buf))));
        if (n == 0) return out;
        if (out.size() + n > limit) return fail("file is too large: " + path.string());
        out.append(buf, n);
    }
}

Result<File> File::open(const Path& path, Mode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::Read: flags |= O_RDONLY; break;
        case Mode::Truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        case Mode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    }
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return std::unexpected(os_error(errno));
    if (mode == Mode::Read) {
        // Reading a directory fails late and oddly on Linux; refuse it as Windows would.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            return std::unexpected(os_error(EISDIR));
        }
    }
    return File(fd);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::read(std::span<std::byte> buf) {
    for (;;) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
}

Status File::read_exact_at(std::uint64_t offset, std::span<std::byte> buf) {
    while (!buf.empty()) {
        const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) return fail("unexpected end of file");
        buf = buf.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Status File::write_all(std::span<const std::byte> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Status File::flush() {
    if (::fsync(fd_) != 0) return std::unexpected(os_error(errno));
    return {};
}

Status File::close() {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return std::unexpected(os_error(errno));
    return {};
}

namespace {

// A descriptor closed on every path out of the functions below.
struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

Status write_fd(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Flushes and closes a freshly written file; the descriptor is closed whatever happens.
Status finish_new_file(FdGuard& out) {
    const int sync_rc = ::fsync(out.fd);
    const int sync_err = errno;
    const int close_rc = ::close(out.fd);
    const int close_err = errno;
    out.fd = -1;
    if (sync_rc != 0) return std::unexpected(os_error(sync_err));
    if (close_rc != 0) return std::unexpected(os_error(close_err));
    return {};
}

}  // namespace

Result<std::vector<DirEntry>> list_directory(const Path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(os_error(errno));
    std::vector<DirEntry> out;
    for (;;) {
        errno = 0;
        const struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return std::unexpected(os_error(err));
            return out;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        auto info = file_info(dir / name, Follow::No);
        if (!info) {
            ::closedir(d);
            return std::unexpected(std::move(info).error());
        }
        if (!info->exists) continue;
        out.push_back(DirEntry{std::string(name), *info});
    }
}

Status create_hard_link(const Path& existing, const Path& link) {
    if (::link(existing.c_str(), link.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
}

Status copy_file(const Path& from, const Path& to) {
    FdGuard in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return std::unexpected(os_error(errno));
    FdGuard out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (out.fd < 0) return std::unexpected(os_error(errno));
    // A copy-on-write clone costs neither time nor space where the file system offers it.
    if (::ioctl(out.fd, FICLONE, in.fd) == 0) return finish_new_file(out);
    const auto copied = [&]() -> Status {
        char buf[1 << 16];
        for (;;) {
            const ssize_t n = ::read(in.fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error(errno));
            }
            if (n == 0) return finish_new_file(out);
            KS_TRY(write_fd(out.fd, buf, static_cast<std::size_t>(n)));
        }
    }();
    if (!copied) ::unlink(to.c_str());
    return copied;
}

Status create_private_file(const Path& path, std::string_view content) {
    FdGuard out{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0) return std::unexpected(os_error(errno));
    const auto written = [&]() -> Status {
        // The creation mode is narrowed by the umask; this makes it exactly owner read and write.
        if (::fchmod(out.fd, 0600) != 0) return std::unexpected(os_error(errno));
        KS_TRY(write_fd(out.fd, content.data(), content.size()));
        return finish_new_file(out);
    }();
    if (!written) ::unlink(path.c_str());
    return written;
}

Result<std::optional<FileLock>> FileLock::try_acquire(const Path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error("cannot open " + path.string(), errno));
    // flock locks belong to the open file, so a second acquire in the same process is refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::optional<FileLock>();
        return std::unexpected(os_error("cannot lock " + path.string(), err));
    }
    return std::optional<FileLock>(FileLock(fd));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(handle_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (handle_ >= 0) ::close(handle_);
}

}  // namespace kestrum::platform
