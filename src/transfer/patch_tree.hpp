#pragma once
// The patch server as the launcher sees it, over the HTTP transport: the client built from the
// configuration, the URLs of the patch tree, and the fetch of its small documents.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/url.hpp"
#include "config/config.hpp"
#include "core/paths.hpp"
#include "transfer/http.hpp"

namespace kestrum::transfer {

// Waits between attempts; tests pass one that records the pauses instead of sleeping.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Sleeper real_sleeper();

// The client for a patch session or a status request, from the configuration.
Result<std::shared_ptr<HttpClient>> build_http_client(const config::PatcherConfig& config);

// The "files/" and "chunks/" directories under the patch base URL.
Result<Url> files_url(const Url& base);
Result<Url> chunks_url(const Url& base);
// "{sha256}.json" under the chunks URL.
Result<Url> chunk_list_url(const Url& chunks, std::string_view sha256);

inline constexpr std::string_view kNoPathSegments = "patch base URL cannot contain path segments";

// Whether path segments can be appended to a URL: only one whose scheme is followed by '/' has a
// hierarchical path. file_url fails with kNoPathSegments for any other.
bool takes_path_segments(const Url& directory);

// A file's URL under a directory URL: one percent-encoded segment per path component, the
// directory's query and fragment kept at the end.
Result<Url> file_url(const Url& directory, const core::RelPath& path);
// The same for raw components (the self-update's "patcher/{version}/{file}").
Result<Url> file_url(const Url& directory, const std::vector<std::string>& components);

// Files' URLs under one directory URL, the same as file_url's, built as text: the directory is
// taken apart once rather than for each file (an install of many small files asks for thousands,
// on the transfer loop's thread).
class FileUrls {
public:
    static Result<FileUrls> create(const Url& directory);
    Result<std::string> of(const core::RelPath& path) const;

private:
    FileUrls() = default;
    std::string head_;  // up to the end of the directory's path, without its trailing slash
    std::string tail_;  // the directory's query and fragment, with their '?' and '#'
};

// Result of fetch_document: the body, or nullopt when the server answered 404.
using Document = std::optional<std::string>;


// The same GET, for a request that another sender (such as a transfer loop) makes: send
// `headers()` with `handler()`, then hand the outcome to `conclude`. Lives until then.
class DocumentFetch {
public:
    DocumentFetch(const Url& url, std::uint64_t limit) : target_(url.str()), limit_(limit) {}
    DocumentFetch(const DocumentFetch&) = delete;
    DocumentFetch& operator=(const DocumentFetch&) = delete;

    const std::string& target() const { return target_; }
    static std::vector<std::string> headers() { return {"Cache-Control: no-cache"}; }
    ResponseHandler handler();
    Result<Document> conclude(const TransferOutcome& outcome);

private:
    std::string target_;
    std::uint64_t limit_;
    std::string body_;
    static constexpr std::uint64_t kNotFoundPageBytes = 64 * 1024;
    std::optional<Error> failure_;
    bool not_found_ = false;
    std::uint64_t not_found_page_ = 0;
};

// GET of one small document into memory with "Cache-Control: no-cache" and a size limit.
Result<Document> fetch_document(HttpClient& client, const Url& url, std::uint64_t limit);
// The same GET, prepared by the caller, sent with the blocking client.
Result<Document> fetch_document(HttpClient& client, DocumentFetch& fetch);
// The same GET started on a transfer loop; `done` receives what conclude() says. `fetch` must
// live until then.
void fetch_document(TransferLoop& loop, DocumentFetch& fetch, std::function<void(Result<Document>)> done);

}  // namespace kestrum::transfer
