// Cost of reading files.json through our strict reader and the path rules, against a bare
// RapidJSON DOM parse of the same bytes.
#define RAPIDJSON_ASSERT(x) ((void)0)
#include <rapidjson/document.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/manifest.hpp"

namespace {

constexpr std::size_t kEntries = 250'000;

// SplitMix64: the document must be the same on every machine and standard library, which the
// std distributions do not promise.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    template <class T, std::size_t N>
    const T& pick(const std::array<T, N>& a) { return a[below(N)]; }

private:
    std::uint64_t s_;
};

constexpr std::array<std::string_view, 6> kTop = {"data", "Data", "content", "Content", "bin", "patch"};
constexpr std::array<std::string_view, 24> kDirWords = {
    "textures", "Textures", "maps",   "Maps",       "audio",   "Sound%20Effects", "ui",     "UI",
    "shaders",  "Localization", "en-US", "characters", "Characters", "vfx",   "Music",  "models",
    "Props",    "Environment", "Common", "Patch%2001", "levels", "Fonts",   "Caf%C3%A9", "cache"};
constexpr std::array<std::string_view, 12> kStems = {"file",    "File",   "texture", "Texture", "rock", "tree_Oak",
                                                     "ambient", "voice",  "menu",    "terrain", "Mesh", "anim"};
// Published names often carry escapes; these decode to spaces, brackets, '+' and non-ASCII.
constexpr std::array<std::string_view, 6> kEscapedStems = {"Rock%20Wall",        "Player%20Model", "Ambient%28Night%29",
                                                           "Menu%2BBackground", "Caf%C3%A9",      "Grass%20Blade"};
constexpr std::array<std::string_view, 10> kExtensions = {".bin", ".dds", ".pak", ".ogg", ".wav",
                                                          ".dll", ".json", ".txt", ".PNG", ".Mesh"};

std::string make_dir(Rng& rng) {
    std::string dir(rng.pick(kTop));
    const std::size_t extra = rng.below(4);  // 1 to 4 directory levels in all
    for (std::size_t i = 0; i < extra; ++i) {
        dir += '/';
        dir += rng.pick(kDirWords);
        if (rng.below(2) == 0) {
            char num[8];
            std::snprintf(num, sizeof num, "%03zu", rng.below(1000));
            dir += "_";
            dir += num;
        }
    }
    return dir;
}

// [{"fileName":"...","size":N,"hash":"<64 hex>"}, ...] with every entry valid and, thanks to the
// index in the file name, unique ignoring case.
std::string make_files_json() {
    Rng rng(0x6B657374'72756D31ull);
    std::vector<std::string> dirs;
    dirs.reserve(5000);
    for (std::size_t i = 0; i < 5000; ++i) dirs.push_back(make_dir(rng));

    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(kEntries * 150);
    out += '[';
    for (std::size_t i = 0; i < kEntries; ++i) {
        if (i != 0) out += ',';
        out += R"({"fileName":")";
        out += dirs[rng.below(dirs.size())];
        out += '/';
        out += rng.below(10) == 0 ? rng.pick(kEscapedStems) : rng.pick(kStems);
        char num[16];
        std::snprintf(num, sizeof num, "_%06zu", i);
        out += num;
        out += rng.pick(kExtensions);
        out += R"(","size":)";
        // Mostly small files up to 8 MiB, a rare archive up to 4 GiB.
        const unsigned bits = rng.below(5000) == 0 ? 32 : 4 + static_cast<unsigned>(rng.below(20));
        out += std::to_string(rng.next() % (std::uint64_t{1} << bits));
        out += R"(,"hash":")";
        for (int w = 0; w < 4; ++w) {
            std::uint64_t v = rng.next();
            for (int k = 0; k < 16; ++k, v >>= 4) out += hex[v & 0xF];
        }
        out += R"("})";
    }
    out += ']';
    return out;
}

const std::string& files_json() {
    static const std::string text = make_files_json();
    return text;
}

void set_rates(benchmark::State& state, const std::string& text) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kEntries));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_BareRapidJsonParse(benchmark::State& state) {
    const std::string& text = files_json();
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        if (doc.HasParseError() || !doc.IsArray() || doc.Size() != kEntries) {
            state.SkipWithError("RapidJSON refused the document");
            break;
        }
        benchmark::DoNotOptimize(doc);
    }
    set_rates(state, text);
}

void BM_ParseAndValidate(benchmark::State& state) {
    const std::string& text = files_json();
    std::string why;  // SkipWithError takes a C string; this keeps the text alive after the loop
    for (auto _ : state) {
        auto files = kestrum::core::parse_files_json(text);
        if (!files) {
            why = files.error().chain();
            break;
        }
        auto manifest = kestrum::core::validate_manifest(std::move(*files));
        if (!manifest) {
            why = manifest.error().chain();
            break;
        }
        auto total = kestrum::core::manifest_total_size(*manifest);
        if (!total || manifest->size() != kEntries) {
            why = total ? "entries lost" : total.error().chain();
            break;
        }
        benchmark::DoNotOptimize(*total);
    }
    if (!why.empty()) state.SkipWithError(why.c_str());
    set_rates(state, text);
}

// Both build and free their result inside the timed loop, as the launcher does.
BENCHMARK(BM_BareRapidJsonParse)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndValidate)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
