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
# Run under the build lock too: a compile on the other core would skew the timings.
flock "$lock" "$build/bench/bench_manifest" \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out" --benchmark_out_format=json "$@"

python3 - "$out" <<'EOF'
import json, sys

with open(sys.argv[1]) as f:
    runs = json.load(f)["benchmarks"]

scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
medians = {}
for r in runs:
    if r.get("aggregate_name") == "median":
        if r.get("error_occurred"):
            sys.exit(f"{r['run_name']}: {r.get('error_message')}")
        medians[r["run_name"]] = r["real_time"] * scale[r["time_unit"]]

bare = medians.get("BM_BareRapidJsonParse/real_time")
ours = medians.get("BM_ParseAndValidate/real_time")
if bare is None or ours is None:
    sys.exit("missing medians in the benchmark output: " + ", ".join(sorted(medians)))
ratio = ours / bare
print()
print(f"BM_BareRapidJsonParse median: {bare:9.2f} ms")
print(f"BM_ParseAndValidate   median: {ours:9.2f} ms")
print(f"ratio ParseAndValidate / BareParse: {ratio:.2f} (target <= 3: {'met' if ratio <= 3 else 'NOT met'})")
EOF
