// URL forms under the patch base URL, status texts, and the fetch of small documents.
#include <algorithm>

#include "common/text.hpp"
#include "transfer/http.hpp"

namespace kestrum::transfer {

namespace {

// Characters that a path segment carries percent-encoded: C0 controls, space, '"', '#', '<',
// '>', '?', '`', '{', '}', '/', '%', and every byte of a non-ASCII character.
bool needs_encoding(unsigned char c) {
    // DEL (0x7F) is caught here as well, beyond the ranges named above. Bytes of a multi-byte
    // character are all 0x80 or higher, so one test covers them.
    if (c < 0x20 || c >= 0x7F) return true;
    switch (c) {
        // Because '%' is in the list, a name is taken literally: a file called "a%20b" becomes
        // "a%2520b" and does not turn into one with a space.
        case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/': case '%':
            return true;
        default:
            return false;
    }
}

// Reads bytes as unsigned, so that the shift gives a table index from 0 to 15 even for bytes above
// 0x7F. The two bytes C3 A9 of one accented letter come out as "%C3%A9".
void append_encoded(std::string& out, std::string_view segment) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : segment) {
        if (needs_encoding(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

// The number comes first even when the table has no reason for it: 299 gives "299 <unknown status
// code>".
std::string status_text(long status) {
    static const std::pair<long, const char*> reasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    const auto* it = std::find_if(std::begin(reasons), std::end(reasons), [&](const auto& r) { return r.first == status; });
    return std::to_string(status) + " " + (it != std::end(reasons) ? it->second : "<unknown status code>");
}

Result<Url> files_url(const Url& base) { return base.resolve("files/"); }
// The trailing slash matters to chunk_list_url: a relative name resolves below "chunks/", but
// would replace a last segment without the slash.
Result<Url> chunks_url(const Url& base) { return base.resolve("chunks/"); }
Result<Url> chunk_list_url(const Url& chunks, std::string_view sha256) {
    return chunks.resolve(std::string(sha256) + ".json");
}

// Splits each component at both kinds of slash, then drops empty, "." and ".." segments. A ".." is
// skipped, not applied, so the result stays below the directory: under "/files/", the components
// "a\b" and "../c d" give "/files/a/b/c%20d".
Result<Url> file_url(const Url& directory, const std::vector<std::string>& components) {
    const std::string& text = directory.str();
    const std::string scheme = directory.scheme();
    // Only a URL whose scheme is followed by '/' has a hierarchical path to append to.
    if (text.size() <= scheme.size() + 1 || text[scheme.size() + 1] != '/') {
        // For "https" the index is 6, the first slash after the colon; "mailto:x" has 'x' at index
        // 7 and fails. The size is tested first to keep the index inside the text.
        return fail("patch base URL cannot contain path segments");
    }
    std::string path = directory.path();
    // Each segment brings its own leading slash, so the directory's is removed. A bare "/" stays,
    // and the loop below adds no second slash to it.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    for (const auto& raw : components) {
        std::string normalized = raw;
        std::replace(normalized.begin(), normalized.end(), '\\', '/');
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = normalized.find('/', start);
            const std::string_view seg = std::string_view(normalized).substr(
                start, slash == std::string::npos ? std::string::npos : slash - start);
            if (!is_valid_utf8(seg)) return fail("manifest path is not UTF-8");
            if (!seg.empty() && seg != "." && seg != "..") {
                if (path != "/") path += '/';
                append_encoded(path, seg);
            }
            // Tested after the segment is handled, so that the last one, which no slash follows,
            // is not lost. "a/" yields "a" and then an empty segment, which is dropped.
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    // The query and fragment stay where they are, after the new path.
    return directory.with_path(path);
}

Result<Url> file_url(const Url& directory, const patcher::RelPath& path) {
    std::vector<std::string> components;
    for (auto seg : path.segments()) components.emplace_back(seg);
    return file_url(directory, components);
}

// A 404 is a success with a default Document; other statuses outside 200 to 299 are errors.
Result<Document> fetch_document(HttpClient& client, const Url& url, std::uint64_t limit) {
    const std::string& target = url.str();
    std::string body;
    // A handler must set either this or not_found before it returns false: the Stopped case below
    // dereferences failure whenever not_found is unset.
    std::optional<Error> failure;
    bool not_found = false;

    ResponseHandler handler;
    handler.on_head = [&](const ResponseHead& head) {
        if (head.status == 404) {
            not_found = true;
            return false;
        }
        if (head.status < 200 || head.status > 299) {
            failure = Error("server returned " + status_text(head.status) + " for " + target);
            return false;
        }
        if (head.content_length && *head.content_length > limit) {
            failure = Error("response is too large: " + target);
            return false;
        }
        // Reserved only after the check above, so a declared length cannot make this allocate more
        // than the limit.
        if (head.content_length) body.reserve(static_cast<std::size_t>(*head.content_length));
        return true;
    };
    // Needed even after the head's check, since the length may be absent. The body never exceeds
    // the limit, so the unsigned subtraction cannot wrap. With a limit of 100 and 90 bytes held, a
    // piece of 10 fits and one of 11 stops the transfer.
    handler.on_data = [&](std::span<const std::uint8_t> piece) {
        // Stop as soon as the limit is passed, so no more than limit + one piece is ever held.
        if (piece.size() > limit - body.size()) {
            failure = Error("response is too large: " + target);
            return false;
        }
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    };

    const TransferOutcome outcome = client.get(target, {"Cache-Control: no-cache"}, handler);
    switch (outcome.kind) {
        case TransferOutcome::Kind::SendFailed:
            return fail("cannot connect to " + target, *outcome.error);
        case TransferOutcome::Kind::BodyFailed:
            return std::unexpected(*outcome.error);
        case TransferOutcome::Kind::Stopped:
            if (not_found) return Document{};
            return std::unexpected(*failure);
        case TransferOutcome::Kind::Complete:
            break;
    }
    return Document{std::move(body)};
}

}  // namespace kestrum::transfer
