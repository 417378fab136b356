#pragma once
// Errors are values: a message with an optional cause, outermost context first.
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace kestrum {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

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

// An operating-system error number as an error, e.g. "No such file or directory (os error 2)".
inline Error os_error(int errnum) {
    // The GNU strerror_r may return a static string instead of filling the buffer.
    char buf[256];
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return Error(std::string(text) + " (os error " + std::to_string(errnum) + ")");
}
// The same, as the cause of a context message.
inline Error os_error(std::string context, int errnum) { return Error(std::move(context), os_error(errnum)); }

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
