// state.json, the verification cache: a document that loads holds only well-formed digests, and
// each entry vouches for exactly the size, time and digest it records, nothing else.
#include <string>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "patcher/cache.hpp"

namespace {

using namespace kestrum;
using patcher::CacheVerdict;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto state = json::from_json_owned<patcher::LocalState>(std::string(fuzz::text_of(data, size)), "state");
    if (!state) return 0;
    for (const auto& [key, file] : state->files) {
        FUZZ_CHECK(is_sha256_hex(file.sha256.view()), key);
        const std::string hash = file.sha256.str();
        std::string other = ascii_lowercase(hash);
        other[0] = other[0] == '0' ? '1' : '0';
        FUZZ_CHECK(patcher::cache_verdict(*state, key, ascii_lowercase(hash), file.size, file.modified_millis) ==
                       CacheVerdict::Same,
                   key);
        FUZZ_CHECK(patcher::cache_verdict(*state, key, other, file.size, file.modified_millis) == CacheVerdict::Other,
                   key);
        FUZZ_CHECK(patcher::cache_verdict(*state, key, hash, file.size + 1, file.modified_millis) ==
                       CacheVerdict::Unknown,
                   key);
        FUZZ_CHECK(patcher::cache_verdict(*state, key, hash, file.size, file.modified_millis + 1) ==
                       CacheVerdict::Unknown,
                   key);
    }
    return 0;
}
