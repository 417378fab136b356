#!/usr/bin/env bash
# Forced verification of 4 GiB in 256 files of 16 MiB (random bytes, 8 directories), page cache
# warm: `patch-client --force-verify` (signed documents fetched from a local nginx, every file hashed
# whatever the verification cache says, nothing to download) against one `openssl dgst -sha256`
# process and one `sha256sum` process, each given all 256 files as arguments, interleaved in one run.
# Also reports patch-client's peak resident memory (GNU time), and finally checks that a forced run
# does hash: a byte changed with size and modification time kept is missed by a normal run (the
# cache) and found by a forced one.
# Usage: bench/run_verify.sh [build-dir] [runs]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
runs=${2:-3}
lock=/tmp/kestrum-build.lock
nfiles=256
file_bytes=16777216
source "$repo/bench/lib.sh"
need_commands nginx=nginx-light /usr/bin/time=time
build_patch_tools


publish=$build/tools/patch-publish/patch-publish
client=$build/tools/patch-client/patch-client

# The installed client (what is hashed) lives in RAM: /dev/shm when it has more than 5 GB free,
# else /tmp. The published tree (only served once, for the install) is on TMPDIR.
scratch=/dev/shm
[[ -d $scratch && $(df --output=avail -B1 $scratch | tail -1) -gt 5000000000 ]] || scratch=/tmp
launcher=$(mktemp -d "$scratch/kestrum-verify-XXXXXX")
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers do not run as root
trap 'stop_nginx; rm -rf "$launcher" "$work"' EXIT
echo "installed client on: $(df --output=target "$launcher" | tail -1) ($(df --output=fstype "$launcher" | tail -1 | tr -d ' '))"

python3 - "$work/src" "$nfiles" "$file_bytes" <<'PY'
import os, random, sys
root, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(11)
for i in range(n):
    d = os.path.join(root, "data", f"pack{i % 8}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"part{i:03d}.bin"), "wb") as f:
        f.write(rng.randbytes(size))
PY
serve_release "$work/src" --hard-links
"$client" --config "$work/config.json" --launcher-dir "$launcher" >/dev/null
grep -q "$nfiles files, $nfiles to download" "$launcher/patcher.log" || { echo "the install did not download every file" >&2; exit 1; }
sync  # no write-back of the published tree during the timed runs

mapfile -t files < <(find "$launcher/client" -type f | sort)
(( ${#files[@]} == nfiles )) || { echo "expected $nfiles installed files, found ${#files[@]}" >&2; exit 1; }
cat "${files[@]}" >/dev/null

# Nanoseconds a command takes while holding the build lock (the wait for it is not counted).
timed() {
  flock "$lock" bash -c 's=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo $((e - s))' timed "$@"
}
# The "N files, M to download" of the latest session in the launcher's log.
last_plan() { grep -o '[0-9]* files, [0-9]* to download' "$launcher/patcher.log" | tail -1; }

ours=(); ossl=(); sums=(); mem=()
for i in $(seq "$runs"); do
  ours+=("$(timed /usr/bin/time -f '%M' -o "$work/mem" "$client" --config "$work/config.json" --launcher-dir "$launcher" --force-verify)")
  mem+=("$(cat "$work/mem")")
  [[ $(last_plan) == "$nfiles files, 0 to download" ]] || { echo "the forced verification planned: $(last_plan)" >&2; exit 1; }
  ossl+=("$(timed openssl dgst -sha256 "${files[@]}")")
  sums+=("$(timed sha256sum "${files[@]}")")
done

# A forced run must hash: change one byte, keep size and modification time.
victim=${files[0]}
stamp=$(stat -c %y "$victim")
printf '\xff' | dd of="$victim" bs=1 seek=1000 count=1 conv=notrunc status=none
touch -d "$stamp" "$victim"
"$client" --config "$work/config.json" --launcher-dir "$launcher" >/dev/null
[[ $(last_plan) == "$nfiles files, 0 to download" ]] || { echo "a normal run did not use the verification cache: $(last_plan)" >&2; exit 1; }
"$client" --config "$work/config.json" --launcher-dir "$launcher" --force-verify >/dev/null
[[ $(last_plan) == "$nfiles files, 1 to download" ]] || { echo "the forced run missed the changed byte: $(last_plan)" >&2; exit 1; }
echo "check: a byte changed under an unchanged size and time is found by --force-verify only"

python3 - "$((nfiles * file_bytes))" "${ours[*]}" "${ossl[*]}" "${sums[*]}" "${mem[*]}" <<'PY'
import statistics, sys
mb = int(sys.argv[1]) / 1e6
rows = [("patch-client --force-verify", sys.argv[2]),
        ("openssl dgst -sha256 (1 process, all files)", sys.argv[3]),
        ("sha256sum (1 process, all files)", sys.argv[4])]
print(f"256 files x 16 MiB = {mb:.1f} MB, page cache warm")
med = []
for name, runs in rows:
    xs = [int(x) / 1e9 for x in runs.split()]
    m = statistics.median(xs)
    med.append(m)
    print(f"{name:44s} median {m:7.3f} s = {mb / m:7.1f} MB/s   runs: {', '.join(f'{x:.3f}' for x in xs)}")
r = med[1] / med[0]
print(f"speed ratio patch-client / openssl dgst: {r:.2f} (target >= 1.6: {'met' if r >= 1.6 else 'NOT met'})")
print(f"speed ratio patch-client / sha256sum: {med[2] / med[0]:.2f}")
mem = [int(x) for x in sys.argv[5].split()]
print(f"patch-client peak resident memory: {max(mem) / 1024:.1f} MiB (runs: {', '.join(f'{x / 1024:.1f}' for x in mem)})")
PY
