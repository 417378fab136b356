// Versions: an accepted version prints back as exactly its text and parses again to the same
// value; the order is total (reflexive, antisymmetric, transitive) over up to three versions, one
// per input line.
#include <string>
#include <vector>

#include "common/semver.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace kestrum;

int sign(int c) { return (c > 0) - (c < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::text_of(data, size);
    std::vector<SemVersion> versions;
    for (int n = 0; n < 3 && !text.empty(); ++n) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const auto v = parse_semver(line);
        if (!v) {
            FUZZ_CHECK(!v.error().message().empty(), line);
            continue;
        }
        FUZZ_CHECK(v->to_string() == line, line);
        const auto again = parse_semver(v->to_string());
        FUZZ_CHECK(again && again->to_string() == line && compare_semver(*again, *v) == 0, line);
        versions.push_back(*v);
    }
    for (const auto& a : versions) {
        for (const auto& b : versions) {
            const int ab = sign(compare_semver(a, b));
            FUZZ_CHECK(ab == -sign(compare_semver(b, a)), a.to_string() + " / " + b.to_string());
            FUZZ_CHECK((ab == 0) == (a.to_string() == b.to_string()), a.to_string() + " / " + b.to_string());
            for (const auto& c : versions) {
                if (ab <= 0 && sign(compare_semver(b, c)) <= 0) {
                    FUZZ_CHECK(compare_semver(a, c) <= 0, a.to_string() + " / " + b.to_string() + " / " + c.to_string());
                }
            }
        }
    }
    return 0;
}
