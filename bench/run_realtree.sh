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
# RTT_MS=50 puts bench/delay_proxy in front of nginx for every client alike (RTT_MS/2 each way).
# Usage: bench/run_realtree.sh [build-dir] [rounds]
source "$(dirname "$0")/lib.sh"
rounds=${2:-5}
need_commands nginx=nginx-light curl=curl
build_patch_tools
publish=$build/tools/patch-publish/patch-publish
client=$build/tools/patch-client/patch-client

# Results go to the disk that holds TMPDIR (never tmpfs: flushing is what this measures).
temp_dir out "${TMPDIR:-/tmp}/kestrum-realtree-XXXXXX"
temp_dir work
chmod 755 "$work"
fstype=$(df --output=fstype "$out" | tail -1 | tr -d ' ')
[[ $fstype != tmpfs ]] || { echo "TMPDIR is on tmpfs; point it at a disk" >&2; exit 1; }
echo "output on $(df --output=target "$out" | tail -1) ($fstype)"

bench_py trees.py real-shaped "$work/src"

serve_release "$work/src" --hard-links
build_delay_proxy
start_delay_proxy "$NGINX_PORT" "$work"
sed -i "s#//127.0.0.1:$NGINX_PORT/#//127.0.0.1:$PROXY_PORT/#" "$work/config.json"
base="http://127.0.0.1:$PROXY_PORT/live/files"
list_files "$work/src" > "$work/paths"
nfiles=$(wc -l < "$work/paths")
curl_config "$base" "$out/curl" "$work/paths" > "$work/curl.cfg"
expected=$(files_digest "$work/src" "$work/paths")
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
        got=$(files_digest "$out/launcher/client" "$work/paths")
        [[ $got == "$expected" ]] || { echo "${names[$i]}: the installed client differs from the published one" >&2; exit 1; }
      fi
    fi
  done
  echo "round $r done"
done
rm -rf "${out:?}"/*

args=()
for i in "${!cmds[@]}"; do args+=("${names[$i]}" "${times[$i]}"); done
bench_py report.py realtree "$nfiles" "${args[@]}"
