#!/usr/bin/env bash
# Fresh install of a tree shaped like a real game client or documentation tree: about 8,000 files
# whose sizes follow a log-normal spread around a 6 KB median (a few reach megabytes), in a few
# hundred nested directories (fixed seed). Unlike the synthetic install benchmark, everything is
# written to the real disk, where making files durable is what costs: measured side by side in
# interleaved rounds, each taking the build lock, with the disk flushed before each run:
#   patch-client      a fresh install into an empty launcher directory (durable when it ends)
#   curl              `--parallel --parallel-max 4` of the same files/ URLs (not durable)
#   curl + sync       the same followed by one `sync` (durable)
# BASELINE=/path/to/an/older/patch-client adds that build as another column.
# Usage: bench/run_realtree.sh [build-dir] [rounds]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
rounds=${2:-5}
lock=/tmp/kestrum-build.lock
source "$repo/bench/lib.sh"
need_commands nginx=nginx-light curl=curl
build_patch_tools
publish=$build/tools/patch-publish/patch-publish
client=$build/tools/patch-client/patch-client

# Results go to the disk that holds TMPDIR (never tmpfs: flushing is what this measures).
out=$(mktemp -d "${TMPDIR:-/tmp}/kestrum-realtree-XXXXXX")
work=$(mktemp -d)
chmod 755 "$work"
trap 'stop_nginx; rm -rf "$out" "$work"' EXIT
fstype=$(df --output=fstype "$out" | tail -1 | tr -d ' ')
[[ $fstype != tmpfs ]] || { echo "TMPDIR is on tmpfs; point it at a disk" >&2; exit 1; }
echo "output on $(df --output=target "$out" | tail -1) ($fstype)"

python3 - "$work/src" <<'PY'
import math, os, random, sys
root = sys.argv[1]
rng = random.Random(8047)
dirs = [""]
for i in range(400):
    parent = rng.choice(dirs)
    if parent.count("/") >= 4:
        parent = ""
    dirs.append(f"{parent}/d{i:03d}".lstrip("/"))
total = 0
for i in range(8047):
    size = min(int(math.exp(rng.gauss(math.log(6000), 1.9))), 24 << 20)
    d = os.path.join(root, rng.choice(dirs))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}.dat"), "wb") as f:
        f.write(rng.randbytes(size))
    total += size
sizes = sorted(os.path.getsize(os.path.join(dp, f)) for dp, _, fs in os.walk(root) for f in fs)
print(f"tree: {len(sizes)} files, {total / 1e6:.1f} MB, median {sizes[len(sizes) // 2]} bytes, "
      f"largest {sizes[-1]} bytes, {len(dirs)} directories")
PY

serve_release "$work/src" --hard-links
base="http://127.0.0.1:$NGINX_PORT/live/files"
(cd "$work/src" && find . -type f -printf '%P\n' | sort) > "$work/paths"
nfiles=$(wc -l < "$work/paths")
awk -v base="$base" -v dir="$out/curl" '{ printf "url = \"%s/%s\"\noutput = \"%s/%s\"\n", base, $0, dir, $0 }' \
  "$work/paths" > "$work/curl.cfg"
expected=$(cd "$work/src" && xargs -d '\n' sha256sum < "$work/paths" | sha256sum)
sync
find "$work/trees/r1/files" -type f -exec cat {} + >/dev/null

# Nanoseconds a command takes while holding the build lock; the disk is flushed (and the previous
# run's files removed) before the clock starts.
timed() {
  flock "$lock" bash -c 'rm -rf "${OUT:?}"/*; sync; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo $((e - s))' \
    timed "$@"
}
export OUT=$out
install_with() {  # client binary
  "$1" --config "$work/config.json" --launcher-dir "$OUT/launcher"
}
curl_par() { curl -s --no-progress-meter --fail --create-dirs --parallel --parallel-max 4 -K "$work/curl.cfg"; }
curl_sync() { curl_par && sync; }
export -f install_with curl_par curl_sync
export work

names=(patch-client "curl 4 parallel" "curl 4 parallel + sync")
cmds=("install_with $client" curl_par curl_sync)
if [[ -n ${BASELINE:-} ]]; then names+=("baseline patch-client"); cmds+=("install_with $BASELINE"); fi
declare -A times
for r in $(seq "$rounds"); do
  for i in "${!cmds[@]}"; do
    times[$i]+=" $(timed bash -c "${cmds[$i]}")"
    if [[ ${cmds[$i]} == install_with* ]]; then
      grep -q "$nfiles files, $nfiles to download" "$out/launcher/patcher.log" || {
        echo "the install did not download every file" >&2; exit 1; }
      if (( r == 1 )); then
        got=$(cd "$out/launcher/client" && xargs -d '\n' sha256sum < "$work/paths" | sha256sum)
        [[ $got == "$expected" ]] || { echo "${names[$i]}: the installed client differs from the published one" >&2; exit 1; }
      fi
    fi
  done
  echo "round $r done"
done
rm -rf "${out:?}"/*

args=()
for i in "${!cmds[@]}"; do args+=("${names[$i]}" "${times[$i]}"); done
python3 - "$nfiles" "${args[@]}" <<'PY'
import statistics, sys
n = sys.argv[1]
pairs = list(zip(sys.argv[2::2], sys.argv[3::2]))
med = {}
for name, runs in pairs:
    xs = [int(x) / 1e9 for x in runs.split()]
    med[name] = statistics.median(xs)
    print(f"{name:26s} median {med[name]:7.3f} s   runs: {', '.join(f'{x:.3f}' for x in xs)}")
ours = med["patch-client"]
for other in ("curl 4 parallel", "curl 4 parallel + sync"):
    print(f"speed of patch-client / {other}: {med[other] / ours:.2f}")
r = med["curl 4 parallel + sync"] / ours
print(f"target >= 0.8 x curl 4 parallel + sync: {'met' if r >= 0.8 else 'NOT met'} ({r:.2f})")
if "baseline patch-client" in med:
    print(f"speed of patch-client / baseline: {med['baseline patch-client'] / ours:.2f}")
PY
