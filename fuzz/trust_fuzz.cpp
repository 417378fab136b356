// trust.json, the rollback record: what reads is written and read back the same, and the rollback
// check refuses exactly the older manifests.
#include <string>

#include "core/signature.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum;
    const auto trust = json::from_json<core::TrustState>(fuzz::text_of(data, size), "trust");
    if (!trust) return 0;
    const std::string written = json::to_json(*trust);
    const auto again = json::from_json<core::TrustState>(written, "trust");
    FUZZ_CHECK(again && again->files_created == trust->files_created, written);

    const std::uint64_t stored = trust->files_created;
    FUZZ_CHECK(core::check_rollback(stored, stored), written);
    if (stored != UINT64_MAX) FUZZ_CHECK(core::check_rollback(stored + 1, stored), written);
    if (stored != 0) FUZZ_CHECK(!core::check_rollback(stored - 1, stored), written);
    return 0;
}
