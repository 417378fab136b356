#!/usr/bin/env bash
# Builds and runs bench_manifest, then prints the two medians and their ratio.
# Usage: bench/run_manifest.sh [build-dir] [extra benchmark flags...]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
shift || true
lock=/tmp/kestrum-build.lock

flock "$lock" cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_BUILD_TESTS=OFF
flock "$lock" cmake --build "$build" --target bench_manifest

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Run under the build lock too: a compile on the other core would skew the timings. Each
# repetition runs for at least 2 s, since one iteration alone varies by a third with the heap.
flock "$lock" "$build/bench/bench_manifest" \
    --benchmark_repetitions=5 --benchmark_min_time=2 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out" --benchmark_out_format=json "$@"

python3 - "$out" <<'EOF'
import json, sys

with open(sys.argv[1]) as f:
    runs = json.load(f)["benchmarks"]

scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
medians = {}
for r in runs:
    if r.get("error_occurred"):
        sys.exit(f"{r['run_name']} failed: {r.get('error_message')}")
    if r.get("aggregate_name") == "median":
        medians[r["run_name"].split("/")[0]] = r["real_time"] * scale[r["time_unit"]]

bare = medians.get("BM_BareRapidJsonParse")
ours = medians.get("BM_ParseAndValidate")
if bare is None or ours is None:
    sys.exit("missing medians in the benchmark output: " + ", ".join(sorted(medians)))
ratio = ours / bare
print()
print(f"BM_BareRapidJsonParse median: {bare:9.2f} ms")
print(f"BM_ParseAndValidate   median: {ours:9.2f} ms")
print(f"ratio ParseAndValidate / BareParse: {ratio:.2f} (target <= 3: {'met' if ratio <= 3 else 'NOT met'})")
EOF
