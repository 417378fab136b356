#!/usr/bin/env bash
# Builds and runs bench_manifest, then prints the two medians and their ratio.
# Usage: bench/run_manifest.sh [build-dir] [extra benchmark flags...]
source "$(dirname "$0")/lib.sh"
shift || true

flock "$lock" cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_BUILD_TESTS=OFF
flock "$lock" cmake --build "$build" --target bench_manifest

temp_dir tmp
out=$tmp/bench_manifest.json
# Run under the build lock too: a compile on the other core would skew the timings. Each
# repetition runs for at least 2 s, since one iteration alone varies by a third with the heap.
flock "$lock" "$build/bench/bench_manifest" \
    --benchmark_repetitions=5 --benchmark_min_time=2 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out" --benchmark_out_format=json "$@"

bench_py report.py manifest "$out"
