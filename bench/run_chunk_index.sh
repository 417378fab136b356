#!/usr/bin/env bash
# Builds bench_chunk_index, then times build_chunk_index against `openssl dgst -sha256` on the same
# 1 GiB file of pseudo-random data (page cache warm), and the cut loop alone.
# Usage: bench/run_chunk_index.sh [build-dir] [data-dir]
#   data-dir: where the 1 GiB file is made and kept for later runs (default: a temporary directory,
#   removed afterwards).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
lock=/tmp/kestrum-build.lock
size=$((1024 * 1024 * 1024))
runs=3

# An existing build directory keeps its own configuration (tests on or off).
if [[ ! -f $build/CMakeCache.txt ]]; then
    flock "$lock" cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_BUILD_TESTS=OFF
fi
flock "$lock" cmake --build "$build" --target bench_chunk_index
bin=$build/bench/bench_chunk_index

if [[ -n ${2:-} ]]; then
    mkdir -p "$2"
    file=$2/chunk-index-1g.bin
else
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    file=$tmp/chunk-index-1g.bin
fi
if [[ ! -f $file || $(stat -c %s "$file") -ne $size ]]; then
    echo "writing $file"
    "$bin" generate "$file" "$size"
fi

# Nanoseconds that a command takes, its output discarded.
nanos() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $((end - start))
}

# measure BIN FILE RUNS
measure() {
    local bin=$1 file=$2 runs=$3 i
    cat "$file" >/dev/null
    for ((i = 1; i <= runs; i++)); do
        echo "index $(nanos "$bin" index "$file")"
        echo "openssl $(nanos openssl dgst -sha256 "$file")"
        echo "cut $(nanos "$bin" cut "$file")"
    done
}

# The whole measurement holds the build lock: a compile on the other core would skew it.
results=$(flock "$lock" bash -c "$(declare -f nanos measure)"'; measure "$@"' measure "$bin" "$file" "$runs")

python3 - "$size" "$results" <<'PY'
import statistics, sys

size = int(sys.argv[1])
times = {}
for line in sys.argv[2].splitlines():
    name, ns = line.split()
    times.setdefault(name, []).append(int(ns) / 1e9)
rates = {k: [size / t / 1e6 for t in v] for k, v in times.items()}
labels = {"index": "build_chunk_index", "openssl": "openssl dgst -sha256", "cut": "cut loop alone"}
for k in ("index", "openssl", "cut"):
    runs = "  ".join(f"{r:7.0f}" for r in rates[k])
    print(f"{labels[k]:22} MB/s: {runs}   median {statistics.median(rates[k]):7.0f}")
ratio = statistics.median(rates["index"]) / statistics.median(rates["openssl"])
print(f"ratio build_chunk_index / openssl: {ratio:.2f} (target >= 0.7: {'met' if ratio >= 0.7 else 'NOT met'})")
PY
