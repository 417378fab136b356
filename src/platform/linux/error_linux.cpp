#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace kestrum::platform {

Error os_error(int code) {
    // The GNU strerror_r may return a static string instead of filling the buffer.
    char buf[256];
    const char* text = ::strerror_r(code, buf, sizeof buf);
    const ErrorKind kind = code == ENOENT                                    ? ErrorKind::NotFound
                           : code == EACCES || code == EPERM || code == EROFS ? ErrorKind::NotWritable
                                                                            : ErrorKind::Other;
    return Error(std::string(text) + " (os error " + std::to_string(code) + ")", kind);
}

Error not_found_error() { return os_error(ENOENT); }

int DescriptorTraits::close(int fd) noexcept {
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace kestrum::platform
