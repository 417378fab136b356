#pragma once
// Absolute URLs: parsing with normalisation, parts, and reference resolution.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace kestrum {

class Url {
public:
    // Parses an absolute URL of any scheme; characters outside the URL character set are
    // percent-encoded and dot segments removed. Failure: the parser's message.
    static Result<Url> parse(std::string_view text);

    Url(const Url& other);
    Url& operator=(const Url& other);
    Url(Url&&) noexcept;
    Url& operator=(Url&&) noexcept;
    ~Url();

    // The whole URL in its normalised form.
    const std::string& str() const { return text_; }
    // The scheme in lower case.
    std::string scheme() const;
    std::string host() const;  // empty when none
    // The path, percent-encoded as parsed; "/" for a URL without one.
    std::string path() const;
    std::string query() const;     // without '?'; empty when none
    std::string fragment() const;  // without '#'; empty when none

    // The same URL with another path, given already percent-encoded.
    Result<Url> with_path(const std::string& encoded_path) const;
    // The text on either side of the path: the scheme and authority before it, and the query and
    // fragment (with their '?' and '#') after it.
    Result<std::pair<std::string, std::string>> around_path() const;

    // A reference resolved against this URL, as a browser resolves a link.
    Result<Url> resolve(std::string_view reference) const;

private:
    struct Handle;
    explicit Url(std::unique_ptr<Handle> h);
    std::string part(int which) const;
    std::unique_ptr<Handle> h_;
    std::string text_;
};

// Whether a text is an address the desktop may be handed: a well-formed https URL with a host,
// written without white space or control characters (which a URL handler would take as given).
bool is_web_link(std::string_view text);

}  // namespace kestrum
