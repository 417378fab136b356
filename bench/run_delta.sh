#!/usr/bin/env bash
# Delta update of one 256 MiB file (pseudo-random bytes, fixed seed) from a local nginx: the
# launcher's chunked update (patch-client: signed documents, the file's chunk list, HTTP Range
# requests for the chunks its old copy lacks) against zsync 0.6.2 (`zsync -i OLD` with a control
# file made by zsyncmake and served by the same nginx), for six edits of release 1:
#   1 MiB rewritten in the middle, 100 KiB inserted at 30 %, 64 KiB deleted at 50 %, ten scattered
#   4 KiB rewrites, the last 1 MiB changed, and the file replaced by wholly new content.
# Each update starts from an identical copy of a launcher directory installed at release 1 (client
# files and the .patcher state). Measured: wall time of the update (best and median of the runs, each
# run holding the build lock; the sides take turns), peak memory, and every byte nginx sent during
# it ($body_bytes_sent: signed documents, chunk list or control file, ranges). Both results must
# equal release 2 (SHA-256). For the wholly new file the launcher's plain whole-file download (the
# chunked update switched off in its configuration) is timed as well.
#
# The launcher's side is run for several chunker sizes (min/avg/max), to choose the publisher's
# defaults. Sizes the launcher refuses (min below 64 KiB) cannot be published; for those (and, as a
# check of the model, for the others) the bytes are worked out offline by a small helper built
# from the launcher's own chunker: chunk list of the new file against the index of the old one.
#
# Usage: bench/run_delta.sh [build-dir] [runs]
#   CHUNK_SIZES="min/avg/max ..."  chunker sizes to compare (default: a sweep from 8K/32K/128K to
#                                  the publisher's 64K/256K/1M); CHUNK_SIZES=default runs the
#                                  publisher's defaults only (read from `patch-publish build --help`).
#   LOG_DIR=DIR                    keep the nginx access log of every update in DIR.
#   RTT_MS=50                      both sides reach nginx through bench/delay_proxy, RTT_MS/2 each
#                                  way (a new connection costs one more round trip).
source "$(dirname "$0")/lib.sh"
runs=${2:-3}
need_commands nginx=nginx-light zsync=zsync zsyncmake=zsync /usr/bin/time=time curl=curl
build_patch_tools
build_delay_proxy
publish=$build/tools/patch-publish/patch-publish
client=$build/tools/patch-client/patch-client
default_sizes=$("$publish" build --help | sed -n 's/.*--\(min\|avg\|max\) UINT=\([0-9]*\).*/\2/p' | paste -sd/)
[[ $default_sizes =~ ^[0-9]+/[0-9]+/[0-9]+$ ]] || { echo "cannot read the publisher's default chunk sizes" >&2; exit 1; }
sizes=${CHUNK_SIZES:-8192/32768/131072 16384/65536/262144 32768/131072/524288 65536/65536/262144 65536/131072/524288 65536/262144/1048576}
[[ $sizes == default ]] && sizes=$default_sizes

# Seven 256 MiB files and a few copies of them: on tmpfs when there is room.
temp_dir work "$(ram_or "${TMPDIR:-/tmp}" 4194304)/kestrum-delta-XXXXXX"
mkdir -p "$work/src" "$work/trees" "$work/res" "$work/est"
: > "$work/res/runs.tsv"
: > "$work/res/est.tsv"

# The offline model (bench/delta_model.cpp): the launcher's chunker and local index, any sizes the
# chunker itself accepts.
flock "$lock" c++ -std=c++23 -O2 -I"$repo/src" -I"$repo/src/platform/linux" -o "$work/est/model" "$repo/bench/delta_model.cpp" \
  "$build/src/transfer/libkestrum_transfer.a" "$build/src/platform/libkestrum_platform.a" \
  "$build/src/common/libkestrum_common.a" -lcrypto

# Release 1 and the six release 2 client directories (data/world.pak plus one small file).
edits=(mid-1MiB-rewritten insert-100KiB-at-30% delete-64KiB-at-50% 10x4KiB-scattered last-1MiB-changed new-content)
bench_py trees.py delta-releases "$work/src"
chmod -R a+rX "$work"
for k in 1 2 3 4 5 6; do sha256sum "$work/src/e$k/data/world.pak" | cut -d' ' -f1 > "$work/src/e$k.sha"; done

pubkey=$("$publish" keygen --secret-key "$work/key")
mkdir -p "$work/trees/empty"
ln -sfn empty "$work/trees/live"
start_nginx "$work/trees"
start_delay_proxy "$NGINX_PORT" "$work"
base_url=http://127.0.0.1:$PROXY_PORT/live/
write_config "$work/config.json" "$base_url" "$pubkey"
# The same launcher without the chunked update: the whole-file download, for the wholly new file.
sed 's/"chunkedMinBytes": [0-9]*/"chunkedMinBytes": 9007199254740992/' "$work/config.json" > "$work/whole.json"

# timed CMD...: runs CMD (output discarded) holding the build lock; prints its wall time in ns and
# its peak resident memory in KiB.
timed() {
  flock "$lock" bash -c 's=$(date +%s%N); /usr/bin/time -f %M -o "$0" "$@" >/dev/null || exit
    echo $(( $(date +%s%N) - s )) "$(tail -1 "$0")"' "$work/mem" "$@"
}

# update SIDE SIZES EDIT RUN CMD...: one timed update and its row of results, with the access log.
update() {
  local side=$1 sizes=$2 edit=$3 run=$4 mark ns mem log
  shift 4
  mark=$(wc -l < "$NGINX_ACCESS_LOG")
  read -r ns mem < <(timed "$@") || true
  [[ -n ${mem:-} ]] || { echo "update failed: $*" >&2; exit 1; }
  log=$work/res/$side-${sizes//\//_}-$edit-$run.log
  tail -n "+$(( mark + 1 ))" "$NGINX_ACCESS_LOG" > "$log"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$side" "$sizes" "$edit" "$run" "$ns" "$mem" "$(bytes_served_since "$mark")" "$log" \
    >> "$work/res/runs.tsv"
  if [[ -n ${LOG_DIR:-} ]]; then mkdir -p "$LOG_DIR" && cp "$log" "$LOG_DIR/"; fi
}

same_as_release2() {  # FILE EDIT-NUMBER
  [[ $(sha256sum "$1" | cut -d' ' -f1) == $(cat "$work/src/e$2.sha") ]] || { echo "$1 differs from release 2 (edit $2)" >&2; exit 1; }
}

# zsync: the control file of each release 2 beside the file, in a tree of its own.
for k in 1 2 3 4 5 6; do
  t=$work/trees/zs-e$k
  mkdir -p "$t/files/data"
  ln "$work/src/e$k/data/world.pak" "$t/files/data/world.pak"
  (cd "$t" && zsyncmake -u "${base_url}files/data/world.pak" -o world.pak.zsync files/data/world.pak >/dev/null 2>&1)
done

# The launcher, for each chunker size: the model's figures, a tree per release and one install of
# release 1 (kept as the pristine copy that every update starts from).
refused=(); published=()
for s in $sizes; do
  IFS=/ read -r cmin cavg cmax <<< "$s"
  tag=${s//\//_}
  pair_args=()
  for k in 1 2 3 4 5 6; do pair_args+=("$work/src/e$k/data/world.pak" "$work/est/$tag-e$k.json"); done
  "$work/est/model" "$work/src/r1/data/world.pak" "$cmin" "$cavg" "$cmax" "${pair_args[@]}" |
    awk -v s="$s" -v p="$work/est/$tag" '{ printf "%s\t%d\t%s\t%s\t%s\t%s-e%d.json\n", s, NR, $1, $2, $3, p, NR }' >> "$work/res/est.tsv"

  opts=(--created 1 --hard-links --min "$cmin" --avg "$cavg" --max "$cmax")
  if ! "$publish" build --client "$work/src/r1" --out "$work/trees/$tag-r1" --secret-key "$work/key" "${opts[@]}" \
      >/dev/null 2>"$work/publish.err"; then
    refused+=("$s: $(tail -1 "$work/publish.err")")
    continue
  fi
  opts[1]=2
  for k in 1 2 3 4 5 6; do
    "$publish" build --client "$work/src/e$k" --out "$work/trees/$tag-e$k" --secret-key "$work/key" "${opts[@]}" >/dev/null
  done
  chmod -R a+rX "$work/trees"
  ln -sfn "$tag-r1" "$work/trees/live"
  "$client" --config "$work/config.json" --launcher-dir "$work/launcher" >/dev/null
  mv "$work/launcher" "$work/pristine-$tag"
  published+=("$s")
done
chmod -R a+rX "$work/trees"

# The updates, interleaved (zsync, then each chunker size) so that a busy machine weighs on all alike.
for k in 1 2 3 4 5 6; do
  for r in $(seq "$runs"); do
    ln -sfn "zs-e$k" "$work/trees/live"
    rm -rf "$work/zout" && mkdir "$work/zout"
    (cd "$work/zout" && update zsync - "$k" "$r" zsync -q -i "$work/src/r1/data/world.pak" -o "$work/zout/world.pak" \
      "${base_url}world.pak.zsync")
    same_as_release2 "$work/zout/world.pak" "$k"
    rm -rf "$work/zout"
    for s in ${published[@]+"${published[@]}"}; do
      tag=${s//\//_}
      ln -sfn "$tag-e$k" "$work/trees/live"
      rm -rf "$work/launcher" && cp -a "$work/pristine-$tag" "$work/launcher"
      update ours "$s" "$k" "$r" "$client" --config "$work/config.json" --launcher-dir "$work/launcher"
      same_as_release2 "$work/launcher/client/data/world.pak" "$k"
      line=$(grep -a 'chunked update' "$work/launcher/patcher.log" | tail -1)
      # Wholly new content is not worth a chunked update: the launcher fetches it whole.
      if [[ $k == 6 ]]; then want="downloading the whole file"; else want="chunked update data/world.pak: reused"; fi
      [[ $line == *"$want"* ]] || { echo "no chunked update ($s, edit $k): $line" >&2; exit 1; }
    done
    if [[ $k == 6 && ${#published[@]} -gt 0 ]]; then
      s=${published[0]}
      [[ " ${published[*]} " == *" $default_sizes "* ]] && s=$default_sizes
      ln -sfn "${s//\//_}-e$k" "$work/trees/live"
      rm -rf "$work/launcher" && cp -a "$work/pristine-${s//\//_}" "$work/launcher"
      update whole "$s" "$k" "$r" "$client" --config "$work/whole.json" --launcher-dir "$work/launcher"
      same_as_release2 "$work/launcher/client/data/world.pak" "$k"
    fi
  done
done
rm -rf "$work/launcher"

blocksize=$(grep -a -m1 '^Blocksize:' "$work/trees/zs-e1/world.pak.zsync" | cut -d' ' -f2)
printf '%s\n' "${refused[@]}" > "$work/res/refused.txt"
if [[ -n ${LOG_DIR:-} ]]; then cp "$work/res/runs.tsv" "$LOG_DIR/"; fi
bench_py delta_report.py "$work/res" "$runs" "$blocksize" "$default_sizes" "${edits[*]}" "${RTT_MS:-}"
