#!/usr/bin/env bash
# Whole-file download of 1 GiB from a local nginx: the launcher's downloader (streamed to disk
# and hashed on the way) against `curl -o /dev/null` of the same URL, interleaved in one run.
# Usage: bench/run_download.sh [build-dir] [runs]
source "$(dirname "$0")/lib.sh"
runs=${2:-3}
need_commands nginx=nginx-light curl=curl
build_targets bench_download

# The downloads land on tmpfs when there is room, so that the disk's write speed is not measured.
temp_dir work "$(ram_or "${TMPDIR:-/tmp}" 3000000)/kestrum-bench-XXXXXX"
temp_dir root

# The file is served as a patch tree's files are, by the shared nginx setup.
mkdir -p "$root/trees/live/files"
head -c 1073741824 /dev/urandom > "$root/trees/live/files/big.bin"
sha=$(sha256sum "$root/trees/live/files/big.bin" | cut -d' ' -f1)
start_nginx "$root/trees"
cat "$root/trees/live/files/big.bin" > /dev/null
base="http://127.0.0.1:$NGINX_PORT/live/files/"
url="${base}big.bin"

ours=(); null=(); file=()
for i in $(seq "$runs"); do
  rm -rf "${work:?}"/*
  ours+=("$(flock "$lock" "$build/bench/bench_download" "$base" big.bin 1073741824 "$sha" "$work")")
  null+=("$(flock "$lock" curl -s -o /dev/null -w '%{time_total}' "$url")")
  rm -rf "${work:?}"/*
  file+=("$(flock "$lock" curl -s -o "$work/curl.bin" -w '%{time_total}' "$url")")
done

bench_py report.py download "${ours[*]}" "${null[*]}" "${file[*]}"
