#pragma once
// Errors are values: a message with an optional cause, outermost context first, and a kind that
// callers test instead of reading the message.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace kestrum {

enum class ErrorKind : std::uint8_t {
    Other,
    NotFound,  // the file or directory does not exist
    Link,      // a symbolic link or junction stood where none may be followed
    Unsupported,  // the system cannot do this here; the caller has a slower way
    NotWritable,  // access refused, or a read-only medium
};

class Error {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
        : message_(std::move(message)), kind_(kind) {}
    // A context over a cause keeps the cause's kind.
    Error(std::string message, Error cause)
        : message_(std::move(message)), kind_(cause.kind_), cause_(std::make_shared<const Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    ErrorKind kind() const { return kind_; }

    // Every message of the chain, outermost first, joined by ": ".
    std::string chain() const {
        std::string out = message_;
        for (const Error* e = cause(); e != nullptr; e = e->cause()) {
            out += ": ";
            out += e->message_;
        }
        return out;
    }

    // The same error wrapped in an outer context.
    Error context(std::string outer) const& { return Error(std::move(outer), *this); }
    Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

private:
    std::string message_;
    ErrorKind kind_;
    std::shared_ptr<const Error> cause_;  // immutable, so sharing on copy is safe
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
    return std::unexpected(Error(std::move(message), std::move(cause)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace kestrum

// Propagation helpers: return the error of a failed Result/Status from the enclosing function.
#define KS_CONCAT_INNER(a, b) a##b
#define KS_CONCAT(a, b) KS_CONCAT_INNER(a, b)
#define KS_TRY(expr)                                                     \
    do {                                                                 \
        if (auto ks_try_result = (expr); !ks_try_result)                 \
            return std::unexpected(std::move(ks_try_result).error());    \
    } while (0)
#define KS_TRY_ASSIGN_IMPL(tmp, lhs, expr)                               \
    auto tmp = (expr);                                                   \
    if (!tmp) return std::unexpected(std::move(tmp).error());            \
    lhs = std::move(*tmp)
// Expands to several statements: write it on its own, never as the body of an unbraced if or loop.
#define KS_TRY_ASSIGN(lhs, expr) KS_TRY_ASSIGN_IMPL(KS_CONCAT(ks_try_, __LINE__), lhs, expr)
