#!/usr/bin/env bash
# Forced verification of 4 GiB in 256 files of 16 MiB (random bytes, 8 directories), page cache
# warm: `patch-client --force-verify` (signed documents fetched from a local nginx, every file hashed
# whatever the verification cache says, nothing to download) against one `openssl dgst -sha256`
# process and one `sha256sum` process, each given all 256 files as arguments, interleaved in one run.
# Also reports patch-client's peak resident memory (GNU time), and finally checks that a forced run
# does hash: a byte changed with size and modification time kept is missed by a normal run (the
# cache) and found by a forced one.
# Usage: bench/run_verify.sh [build-dir] [runs]
source "$(dirname "$0")/lib.sh"
runs=${2:-3}
nfiles=256
file_bytes=16777216
need_commands nginx=nginx-light /usr/bin/time=time
build_patch_tools

publish=$build/tools/patch-publish/patch-publish
client=$build/tools/patch-client/patch-client

# The installed client (what is hashed) lives in RAM: /dev/shm when it has more than 5 GB free,
# else /tmp. The published tree (only served once, for the install) is on TMPDIR.
temp_dir launcher "$(ram_or /tmp 4882812)/kestrum-verify-XXXXXX"
temp_dir work
chmod 755 "$work"  # nginx workers do not run as root
echo "installed client on: $(df --output=target "$launcher" | tail -1) ($(df --output=fstype "$launcher" | tail -1 | tr -d ' '))"

bench_py trees.py packs "$work/src" "$nfiles" "$file_bytes"
serve_release "$work/src" --hard-links
"$client" --config "$work/config.json" --launcher-dir "$launcher" >/dev/null
grep -q "$nfiles files, $nfiles to download" "$launcher/patcher.log" || { echo "the install did not download every file" >&2; exit 1; }
sync  # no write-back of the published tree during the timed runs

mapfile -t files < <(find "$launcher/client" -type f | sort)
(( ${#files[@]} == nfiles )) || { echo "expected $nfiles installed files, found ${#files[@]}" >&2; exit 1; }
cat "${files[@]}" >/dev/null

# The "N files, M to download" of the latest session in the launcher's log.
last_plan() { grep -o '[0-9]* files, [0-9]* to download' "$launcher/patcher.log" | tail -1; }

ours=(); ossl=(); sums=(); mem=()
for i in $(seq "$runs"); do
  ours+=("$(locked_ns /usr/bin/time -f '%M' -o "$work/mem" "$client" --config "$work/config.json" --launcher-dir "$launcher" --force-verify)")
  mem+=("$(cat "$work/mem")")
  [[ $(last_plan) == "$nfiles files, 0 to download" ]] || { echo "the forced verification planned: $(last_plan)" >&2; exit 1; }
  ossl+=("$(locked_ns openssl dgst -sha256 "${files[@]}")")
  sums+=("$(locked_ns sha256sum "${files[@]}")")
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

bench_py report.py verify "$((nfiles * file_bytes))" "${ours[*]}" "${ossl[*]}" "${sums[*]}" "${mem[*]}"
