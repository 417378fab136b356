#!/usr/bin/env bash
# Fresh install from a local nginx, in two cases each published as its own patch tree: (a) 2,000
# files of 256 KiB random bytes in 20 directories, (b) one 1 GiB file of random bytes. For each
# case, interleaved in one run: a patch-client install into an empty launcher directory (signed
# documents fetched and checked, every file downloaded, hashed, staged and installed) against curl
# fetching exactly the same files/ URLs into files on the same file system, (i) one curl process
# with the URLs one after another and (ii) one curl process with `--parallel --parallel-max 4`.
# The launcher directories and curl's files go to /dev/shm when it has room, else to TMPDIR.
# Usage: bench/run_install.sh [build-dir] [runs]
#   RTT_MS=50  every client reaches nginx through bench/delay_proxy, RTT_MS/2 each way (a new
#              connection costs one more round trip); sequential curl is left out (2,000 round
#              trips one after another would hold the build lock for minutes).
source "$(dirname "$0")/lib.sh"
runs=${2:-3}
need_commands nginx=nginx-light curl=curl /usr/bin/time=time
build_patch_tools
build_delay_proxy

publish=$build/tools/patch-publish/patch-publish
client=$build/tools/patch-client/patch-client

# What is written during the timed runs lands on tmpfs when there is room (at most one case's
# bytes, 1 GiB, are kept at a time), so that the virtual disk's write-back is not what is measured.
temp_dir out "$(ram_or "${TMPDIR:-/tmp}" 3000000)/kestrum-install-XXXXXX"
temp_dir work  # the published trees (served from the page cache) and the configurations
chmod 755 "$work"  # nginx workers do not run as root
echo "launcher directories and curl output on: $(df --output=target "$out" | tail -1) ($(df --output=fstype "$out" | tail -1 | tr -d ' '))"

mkdir -p "$work/small" "$work/large"
bench_py trees.py install-files "$work/small/src"
mkdir -p "$work/large/src/data"
head -c 1073741824 /dev/urandom > "$work/large/src/data/big.bin"

pubkey=$("$publish" keygen --secret-key "$work/key")
for c in small large; do
  mkdir -p "$work/$c/trees"
  "$publish" build --client "$work/$c/src" --out "$work/$c/trees/r1" --secret-key "$work/key" --created 1 \
    --hard-links >/dev/null
  ln -sfn r1 "$work/$c/trees/live"
done
sync  # the trees were just written: no write-back during the timed runs
find "$work/small/trees/r1/files" "$work/large/trees/r1/files" -type f -exec cat {} + >/dev/null

# The files/ requests logged since line $1, as "URI STATUS BYTES RANGE" sorted by URI.
file_requests_since() {
  tail -n "+$(($1 + 1))" "$NGINX_ACCESS_LOG" | awk '$2 ~ /^\/live\/files\// { print $2, $3, $4, $5 }' | sort
}

declare -A ours cseq cpar
for c in small large; do
  # Each case gets its own nginx on its own tree, with the deployed location rules.
  start_nginx "$work/$c/trees"
  start_delay_proxy "$NGINX_PORT" "$work/$c"
  write_config "$work/$c/config.json" "http://127.0.0.1:$PROXY_PORT/live/" "$pubkey"
  base="http://127.0.0.1:$PROXY_PORT/live/files"
  list_files "$work/$c/src" > "$work/$c/paths"
  nfiles=$(wc -l < "$work/$c/paths")
  bytes=$(find "$work/$c/src" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  echo "$bytes" > "$work/$c/bytes"
  # One curl configuration: every URL with its output file, the same for both curl runs.
  curl_config "$base" "$out/curl" "$work/$c/paths" > "$work/$c/curl.cfg"
  expected=$(files_digest "$work/$c/src" "$work/$c/paths")

  for i in $(seq "$runs"); do
    rm -rf "${out:?}"/*
    mark=$(wc -l < "$NGINX_ACCESS_LOG")
    ours[$c]+=" $(locked_ns "$client" --config "$work/$c/config.json" --launcher-dir "$out/launcher")"
    grep -q "$nfiles files, $nfiles to download" "$out/launcher/patcher.log" || {
      echo "$c: the install did not download every file" >&2; exit 1; }
    file_requests_since "$mark" > "$work/$c/ours.req"
    if (( i == 1 )); then
      got=$(files_digest "$out/launcher/client" "$work/$c/paths")
      [[ $got == "$expected" && $(find "$out/launcher/client" -type f | wc -l) -eq $nfiles ]] || {
        echo "$c: the installed client does not match the published one" >&2; exit 1; }
      echo "$c: installed client matches the published files (sha256sum of all $nfiles files)"
      if [[ $c == large ]]; then
        # Above chunkedMinBytes, but with no local copy it must come whole: one 200, no Range, no chunk list.
        tail -n "+$((mark + 1))" "$NGINX_ACCESS_LOG" | grep -q '/live/chunks/' && {
          echo "large: the fresh install fetched a chunk list" >&2; exit 1; }
        echo "large: access log of the install: $(cat "$work/$c/ours.req")"
        [[ $(cat "$work/$c/ours.req") == "/live/files/data/big.bin 200 1073741824 \"-\"" ]] || {
          echo "large: the 1 GiB file did not come whole in one request" >&2; exit 1; }
      fi
    fi
    rm -rf "${out:?}"/*

    if [[ -z ${RTT_MS:-} ]]; then
      mark=$(wc -l < "$NGINX_ACCESS_LOG")
      cseq[$c]+=" $(locked_ns curl -s --fail --create-dirs -K "$work/$c/curl.cfg")"
      file_requests_since "$mark" > "$work/$c/seq.req"
      rm -rf "${out:?}"/*
    fi

    mark=$(wc -l < "$NGINX_ACCESS_LOG")
    cpar[$c]+=" $(locked_ns curl -s --no-progress-meter --fail --create-dirs --parallel --parallel-max 4 -K "$work/$c/curl.cfg")"
    file_requests_since "$mark" > "$work/$c/par.req"
    [[ $(find "$out/curl" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }') == "$bytes" ]] || {
      echo "$c: curl did not write every byte" >&2; exit 1; }
    rm -rf "${out:?}"/*
    # The same URLs, each once, all whole, for all three.
    for who in $([[ -z ${RTT_MS:-} ]] && echo seq) par; do
      cmp -s "$work/$c/ours.req" "$work/$c/$who.req" || {
        echo "$c: curl ($who) and patch-client fetched different files/ URLs" >&2
        diff "$work/$c/ours.req" "$work/$c/$who.req" | head >&2; exit 1; }
    done
  done
  stop_delay_proxy
  stop_nginx
done

bench_py report.py install "$(cat "$work/small/bytes")" "${ours[small]}" "${cseq[small]:-}" "${cpar[small]}" \
  "$(cat "$work/large/bytes")" "${ours[large]}" "${cseq[large]:-}" "${cpar[large]}" "${RTT_MS:-}"
