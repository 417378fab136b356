/*
 * Wraps libcurl's URL handle in a value type. parse, resolve and with_path each fill a fresh
 * handle and pass it to the private constructor, which stores the normalised text beside it.
 * Scheme, host and the other parts are read from the handle on demand. Only assignment changes an
 * existing Url, and it replaces handle and text together. A moved-from Url has no handle, so its
 * parts must not be read until it is assigned again.
 */
#include "common/url.hpp"

#include <curl/curl.h>

#include "common/text.hpp"

namespace kestrum {

struct Url::Handle {
    CURLU* u;
    explicit Handle(CURLU* p) : u(p) {}
    ~Handle() { curl_url_cleanup(u); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

namespace {

// The first flag accepts schemes libcurl cannot transfer itself; the second percent-encodes
// characters that need it while a URL is set.
constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

// libcurl allocates the text it returns, so it is copied and then released with curl_free. A part
// the URL lacks, such as a query, comes back as an error code, which part() turns into an empty
// string.
Result<std::string> get(CURLU* u, CURLUPart part) {
    char* out = nullptr;
    const CURLUcode rc = curl_url_get(u, part, &out, 0);
    if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace

Url::Url(std::unique_ptr<Handle> h) : h_(std::move(h)) { text_ = get(h_->u, CURLUPART_URL).value_or(""); }

Url::Url(const Url& other) : h_(std::make_unique<Handle>(curl_url_dup(other.h_->u))), text_(other.text_) {}

Url& Url::operator=(const Url& other) {
    if (this != &other) {
        h_ = std::make_unique<Handle>(curl_url_dup(other.h_->u));
        text_ = other.text_;
    }
    return *this;
}

Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

Result<Url> Url::parse(std::string_view text) {
    auto h = std::make_unique<Handle>(curl_url());
    if (h->u == nullptr) return fail("out of memory");
    const std::string s(text);
    // c_str() would end at the NUL, and libcurl would parse only the text before it.
    if (s.find('\0') != std::string::npos) return fail("URL contains a NUL character");
    const CURLUcode rc = curl_url_set(h->u, CURLUPART_URL, s.c_str(), kFlags);
    if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
    return Url(std::move(h));
}

Result<Url> Url::resolve(std::string_view reference) const {
    auto h = std::make_unique<Handle>(curl_url_dup(h_->u));
    if (h->u == nullptr) return fail("out of memory");
    const std::string s(reference);
    // Setting a whole URL on a handle that already holds one resolves it as a reference: "z"
    // against the path "/x/y" gives "/x/z". The duplicate keeps this URL unchanged.
    const CURLUcode rc = curl_url_set(h->u, CURLUPART_URL, s.c_str(), kFlags);
    if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
    return Url(std::move(h));
}

Result<std::pair<std::string, std::string>> Url::around_path() const {
    const std::size_t authority = text_.find("://");
    if (authority == std::string::npos) return fail("URL has no authority");
    // The search starts after the three characters of "://", or its own slashes would count as the
    // path. If no delimiter follows, the whole text is the first half.
    std::pair<std::string, std::string> around{text_.substr(0, text_.find_first_of("/?#", authority + 3)), ""};
    if (const std::string q = query(); !q.empty()) around.second = "?" + q;
    if (const std::string f = fragment(); !f.empty()) around.second += "#" + f;
    return around;
}

Result<Url> Url::with_path(const std::string& encoded_path) const {
    // Setting the path part alone makes libcurl lower-case its escapes; a whole URL keeps them.
    KS_TRY_ASSIGN(const auto around, around_path());
    const std::string out = around.first + encoded_path + around.second;
    auto h = std::make_unique<Handle>(curl_url());
    if (h->u == nullptr) return fail("out of memory");
    // CURLU_URLENCODE is left out because the path arrives encoded. As the joined text is parsed
    // anew, a literal '?' or '#' in encoded_path would end the path there.
    const CURLUcode rc = curl_url_set(h->u, CURLUPART_URL, out.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
    return Url(std::move(h));
}

std::string Url::part(int which) const { return get(h_->u, static_cast<CURLUPart>(which)).value_or(""); }

std::string Url::scheme() const { return ascii_lowercase(part(CURLUPART_SCHEME)); }
std::string Url::host() const { return part(CURLUPART_HOST); }
std::string Url::path() const { return part(CURLUPART_PATH); }
std::string Url::query() const { return part(CURLUPART_QUERY); }
std::string Url::fragment() const { return part(CURLUPART_FRAGMENT); }

bool is_web_link(std::string_view text) {
    if (!text.starts_with("https://")) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Tested on the raw text, before parsing, because the parser may encode a space instead of
        // rejecting it.
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    const auto url = Url::parse(text);
    return url && url->scheme() == "https" && !url->host().empty();
}

}  // namespace kestrum
