/*
 * Builds the URLs of files on the patch server and fetches small documents into memory. Paths go
 * through append_component, which splits, checks and encodes them, whether file_url works on a
 * parsed URL or FileUrls on plain text. For a document, DocumentFetch supplies the callbacks,
 * which record a 404, a failure or the body in its members, and conclude() turns those and the
 * transfer's outcome into the result. The blocking client and the transfer loop share this path.
 */
#include "transfer/patch_tree.hpp"

#include <algorithm>
#include <thread>

#include "common/text.hpp"
#include "transfer/transfer_loop.hpp"

namespace kestrum::transfer {

namespace {

// Characters that a path segment carries percent-encoded: C0 controls, space, '"', '#', '<',
// '>', '?', '`', '{', '}', '/', '%', and every byte of a non-ASCII character.
bool needs_encoding(unsigned char c) {
    if (c < 0x20 || c >= 0x7F) return true;
    switch (c) {
        case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/': case '%':
            return true;
        default:
            return false;
    }
}

// Works byte by byte: a space becomes "%20", and the two UTF-8 bytes of "é" become "%C3%A9". A '%'
// is encoded too, so a file really named "a%20b" is asked for as "a%2520b".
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

// Appends a component's segments to a path, each after a '/' and percent-encoded; '/' and '\\'
// both separate segments, and empty, "." and ".." ones are left out.
Status append_component(std::string& path, std::string_view raw) {
    // "a/./b c\d" appends "/a/b%20c/d". A ".." is dropped rather than resolved, so "a/../b" gives
    // "/a/b" and cannot climb out of the directory. On a failure the path may already hold the
    // earlier segments, so callers discard it.
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = raw.find_first_of("/\\", start);
        const std::string_view seg = raw.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!is_valid_utf8(seg)) return fail("manifest path is not UTF-8");
        if (!seg.empty() && seg != "." && seg != "..") {
            // A root directory's path already ends in '/', and a second one would make an empty
            // segment.
            if (path.empty() || path.back() != '/') path += '/';
            append_encoded(path, seg);
        }
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

// The directory's path without its trailing slash ("/" stays).
std::string directory_path(const Url& directory) {
    std::string path = directory.path();
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

Sleeper real_sleeper() {
    return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

Result<std::shared_ptr<HttpClient>> build_http_client(const config::PatcherConfig& config) {
    HttpClientOptions o;
    const auto seconds = [](std::uint64_t v) {
        // The cap keeps a huge configured value from turning negative in the signed cast, and
        // leaves room for a later conversion to milliseconds.
        return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(v, 1ULL << 40)));
    };
    o.connect_timeout = seconds(config.connect_timeout_seconds);
    o.request_timeout = seconds(config.request_timeout_seconds);
    o.allow_insecure_http = config.allow_insecure_http;
    // A control character in either part, other than a tab, makes HttpClient::create fail.
    o.user_agent = config.app_identifier + "/" + config.launcher_version;
    return HttpClient::create(std::move(o));
}

Result<Url> files_url(const Url& base) { return base.resolve("files/"); }
Result<Url> chunks_url(const Url& base) { return base.resolve("chunks/"); }
Result<Url> chunk_list_url(const Url& chunks, std::string_view sha256) {
    return chunks.resolve(std::string(sha256) + ".json");
}

bool takes_path_segments(const Url& directory) {
    const std::string& text = directory.str();
    const std::string scheme = directory.scheme();
    return text.size() > scheme.size() + 1 && text[scheme.size() + 1] == '/';
}

Result<Url> file_url(const Url& directory, const std::vector<std::string>& components) {
    if (!takes_path_segments(directory)) return fail(std::string(kNoPathSegments));
    std::string path = directory_path(directory);
    for (const auto& raw : components) KS_TRY(append_component(path, raw));
    // The query and fragment stay where they are, after the new path.
    return directory.with_path(path);
}

Result<Url> file_url(const Url& directory, const core::RelPath& path) {
    std::vector<std::string> components;
    for (auto seg : path.segments()) components.emplace_back(seg);
    return file_url(directory, components);
}

Result<FileUrls> FileUrls::create(const Url& directory) {
    if (!takes_path_segments(directory)) return fail(std::string(kNoPathSegments));
    KS_TRY_ASSIGN(auto around, directory.around_path());
    FileUrls urls;
    urls.head_ = std::move(around.first) + directory_path(directory);
    urls.tail_ = std::move(around.second);
    return urls;
}

Result<std::string> FileUrls::of(const core::RelPath& path) const {
    std::string url = head_;
    // The extra 16 bytes leave room for the leading slash and a few encoded characters, each of
    // which adds two bytes. A longer result just reallocates.
    url.reserve(head_.size() + path.display_path().size() + tail_.size() + 16);
    KS_TRY(append_component(url, path.display_path()));
    url += tail_;
    return url;
}

// The callbacks hold this, and nothing resets the members they fill, so one object serves one
// request.
ResponseHandler DocumentFetch::handler() {
    ResponseHandler handler;
    handler.on_head = [this](const ResponseHead& head) {
        if (head.status == 404) {
            // A short page of its own is read to its end, so that the connection stays open for
            // the next request (a launcher that publishes no self-update meets this every time).
            not_found_ = true;
            // Without an announced length the page is read as well, and on_data stops it once it
            // passes the same bound.
            return !head.content_length || *head.content_length <= kNotFoundPageBytes;
        }
        if (!head.status.is_success()) {
            failure_ = Error(server_returned(head.status, target_));
            return false;
        }
        // Refuses an oversized body before any of it is read. A response that announces no length
        // is caught piece by piece in on_data.
        if (head.content_length && *head.content_length > limit_) {
            failure_ = Error("response is too large: " + target_);
            return false;
        }
        // The length has passed the limit check, so a server cannot make this reserve more than
        // limit_ bytes.
        if (head.content_length) body_.reserve(static_cast<std::size_t>(*head.content_length));
        return true;
    };
    handler.on_data = [this](std::span<const std::uint8_t> piece) {
        if (not_found_) {
            not_found_page_ += piece.size();
            return not_found_page_ <= kNotFoundPageBytes;
        }
        // Stop as soon as the limit is passed, so no more than limit + one piece is ever held.
        if (piece.size() > limit_ - body_.size()) {
            failure_ = Error("response is too large: " + target_);
            return false;
        }
        // The check above keeps body_.size() at or below limit_, so the subtraction in it cannot
        // wrap. With a limit of 100 and 90 bytes held, a piece of 10 is taken and one of 11
        // refused.
        body_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    };
    return handler;
}

Result<Document> DocumentFetch::conclude(const TransferOutcome& outcome) {
    // Comes before the outcome is looked at: a 404 whose page was too long ends as Stopped with no
    // failure_ set, and one whose page broke off is still a 404.
    if (not_found_) return Document{};
    switch (outcome.kind) {
        case TransferOutcome::Kind::SendFailed:
            return fail("cannot connect to " + target_, *outcome.error);
        case TransferOutcome::Kind::BodyFailed:
            return fail("connection interrupted while downloading " + target_, *outcome.error);
        case TransferOutcome::Kind::Stopped:
            // Outside the 404 case, each callback that returns false sets failure_ first. A new
            // reason to stop has to do the same, or this would dereference an empty optional.
            return std::unexpected(*failure_);
        case TransferOutcome::Kind::Complete:
            break;
    }
    // An empty body still gives a Document with a value, distinct from the nullopt of a 404.
    return Document{std::move(body_)};
}

Result<Document> fetch_document(HttpClient& client, DocumentFetch& fetch) {
    return fetch.conclude(client.get(fetch.target(), DocumentFetch::headers(), fetch.handler()));
}

void fetch_document(TransferLoop& loop, DocumentFetch& fetch, std::function<void(Result<Document>)> done) {
    // The callback owns done but refers to fetch, so fetch has to stay in place until the callback
    // has run.
    loop.start(fetch.target(), DocumentFetch::headers(), fetch.handler(),
               [&fetch, done = std::move(done)](TransferOutcome outcome) { done(fetch.conclude(outcome)); });
}

Result<Document> fetch_document(HttpClient& client, const Url& url, std::uint64_t limit) {
    // A local is enough here, because the blocking call returns after the last callback.
    DocumentFetch fetch(url, limit);
    return fetch_document(client, fetch);
}

}  // namespace kestrum::transfer
