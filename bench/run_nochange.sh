#!/usr/bin/env bash
# No-change check of a 50,000-file client with a complete verification cache: a patch-client run
# (signed documents fetched from a local nginx, every file's metadata read and matched against the
# cache, nothing hashed or downloaded) against `find DIR -type f -printf '%s %T@\n'` over the same
# tree, interleaved in one run. Also reports the session's peak memory (GNU time).
# Usage: bench/run_nochange.sh [build-dir] [files] [runs]
source "$(dirname "$0")/lib.sh"
files=${2:-50000}
runs=${3:-5}
need_commands nginx=nginx-light /usr/bin/time=time
build_patch_tools

temp_dir work
mkdir -p "$work/trees" "$work/launcher"
bench_py trees.py small-files "$work/sample" "$files"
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

bench_py report.py nochange "${ours[*]}" "${walk[*]}" "${mem[*]}" "$(cat "$work/install-mem")"
