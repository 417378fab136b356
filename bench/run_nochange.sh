#!/usr/bin/env bash
# No-change check of a 50,000-file client with a complete verification cache: a patch-client run
# (signed documents fetched from a local nginx, every file's metadata read and matched against the
# cache, nothing hashed or downloaded) against `find DIR -type f -printf '%s %T@\n'` over the same
# tree, interleaved in one run. Also reports the session's peak memory (GNU time).
# Usage: bench/run_nochange.sh [build-dir] [files] [runs]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
files=${2:-50000}
runs=${3:-5}
lock=/tmp/kestrum-build.lock
source "$repo/bench/lib.sh"
need_commands nginx=nginx-light /usr/bin/time=time
build_patch_tools


work=$(mktemp -d)
trap 'stop_nginx; rm -rf "$work"' EXIT
mkdir -p "$work/trees" "$work/launcher"
python3 - "$work/sample" "$files" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(5)
for i in range(n):
    d = os.path.join(root, "data", f"d{i % 100:03d}", f"e{(i // 100) % 10}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:06d}.bin"), "wb") as f:
        f.write(rng.randbytes(rng.randint(16, 512)))
PY
serve_release "$work/sample"
client() { "$build/tools/patch-client/patch-client" --config "$work/config.json" --launcher-dir "$work/launcher" "$@"; }
# The install; the cache is complete afterwards.
/usr/bin/time -f '%M' -o "$work/install-mem" "$build/tools/patch-client/patch-client" \
  --config "$work/config.json" --launcher-dir "$work/launcher" >/dev/null

ours=(); walk=(); mem=()
for i in $(seq "$runs"); do
  s=$(date +%s.%N)
  flock "$lock" /usr/bin/time -f '%M' -o "$work/mem" "$build/tools/patch-client/patch-client" \
    --config "$work/config.json" --launcher-dir "$work/launcher" >/dev/null
  e=$(date +%s.%N); ours+=("$(echo "$e - $s" | bc)"); mem+=("$(cat "$work/mem")")
  s=$(date +%s.%N)
  flock "$lock" find "$work/launcher/client" -type f -printf '%s %T@\n' >/dev/null
  e=$(date +%s.%N); walk+=("$(echo "$e - $s" | bc)")
done
grep -q "$files files, 0 to download" "$work/launcher/patcher.log" || { echo "the re-run downloaded something" >&2; exit 1; }

python3 - "${ours[*]}" "${walk[*]}" "${mem[*]}" "$(cat "$work/install-mem")" <<'PY'
import statistics, sys
ours = [float(x) for x in sys.argv[1].split()]
walk = [float(x) for x in sys.argv[2].split()]
mem = [int(x) for x in sys.argv[3].split()]
o, w = statistics.median(ours), statistics.median(walk)
print(f"patch-client no-change check: median {o:.3f} s   runs: {', '.join(f'{x:.3f}' for x in ours)}")
print(f"find -printf size and mtime:  median {w:.3f} s   runs: {', '.join(f'{x:.3f}' for x in walk)}")
print(f"ratio patch-client / find: {o / w:.2f} (target <= 3: {'met' if o / w <= 3 else 'NOT met'})")
print(f"patch-client peak resident memory: install {int(sys.argv[4]) / 1024:.1f} MiB, no-change check {max(mem) / 1024:.1f} MiB")
PY
