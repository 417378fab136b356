#!/usr/bin/env bash
# Builds bench_chunk_index, then times build_chunk_index against `openssl dgst -sha256` on the same
# 1 GiB file of pseudo-random data (page cache warm), and the cut loop alone.
# Usage: bench/run_chunk_index.sh [build-dir] [data-dir]
#   data-dir: where the 1 GiB file is made and kept for later runs (default: a temporary directory,
#   removed afterwards).
source "$(dirname "$0")/lib.sh"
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
    temp_dir tmp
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

bench_py report.py chunk-index "$size" "$results"
