#pragma once
// The curl set-up that the blocking client and the transfer loop share; private to the transport.
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "transfer/http.hpp"

namespace kestrum::transfer {

inline constexpr const char* kNoTransferHandle = "cannot create a transfer handle";
inline constexpr const char* kCannotInitialize = "cannot initialize the HTTP client";

void ensure_curl_global();

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct ProxySettings {
    std::string https, http, no_proxy;
};

// Per-request state reached from curl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    const ResponseHandler* handler = nullptr;
    ResponseHead head;
    long block_status = 0;       // status line of the header block being read
    bool final_headers = false;  // the headers of the response that will carry the body are in
    bool head_delivered = false;
    bool stopped = false;
    bool decoding = false;
    // The read timeout: any header or body bytes count as activity.
    std::chrono::steady_clock::duration read_timeout{};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    bool read_timed_out = false;
    bool paused = false;  // by has_room, until the loop resumes the transfer

    void start_header_block() {
        head.headers.clear();
        head_delivered = false;
    }

    // Hands the head to the handler once; false when the handler stops the transfer.
    bool deliver_head();
};

// One GET: its header list, the state its callbacks reach and the library's error text, kept in
// one place that stays put while the transfer runs.
struct Call {
    ResponseHandler handler;
    Slist list;
    Transfer t;
    char error_buffer[CURL_ERROR_SIZE] = {0};
};

// Sets the handle up for the call's GET; an outcome when it cannot be sent.
std::optional<TransferOutcome> prepare_get(CURL* h, const std::string& url, const std::vector<std::string>& headers,
                                           const HttpClientOptions& options, CURLSH* share,
                                           const ProxySettings& proxies, Call& c);

// How the call's transfer ended, from the library's result; lets go of what the handle pointed to.
TransferOutcome conclude(CURL* h, CURLcode rc, const HttpClientOptions& options, Call& c);

// TLS sessions and DNS answers shared by every request of one client. Connections stay with the
// pooled handles (each keeps its own alive for the next request that takes it) and with the transfer
// loops: libcurl's shared connection cache is not safe between concurrent threads, a known fault of
// the library.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    ProxySettings proxies;
    // Idle easy handles, kept so that requests reuse them and their connection state.
    Mutex pool_mutex;
    std::vector<EasyHandle> pool KS_GUARDED_BY(pool_mutex);

    ~Shared() {
        pool.clear();
        if (share) curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

}  // namespace kestrum::transfer
