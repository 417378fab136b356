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
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
runs=${2:-3}
lock=/tmp/kestrum-build.lock
source "$repo/bench/lib.sh"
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
scratch=/dev/shm
[[ -d $scratch && $(df --output=avail -k $scratch | tail -1) -gt 4194304 ]] || scratch=${TMPDIR:-/tmp}
work=$(mktemp -d "$scratch/kestrum-delta-XXXXXX")
trap 'stop_delay_proxy; stop_nginx; rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/trees" "$work/res" "$work/est"
: > "$work/res/runs.tsv"
: > "$work/res/est.tsv"

# The offline model: the launcher's chunker and local index, any sizes the chunker itself accepts.
cat > "$work/est/model.cpp" <<'CPP'
// model OLD MIN AVG MAX NEW LIST [NEW LIST ...]: for each NEW, writes its chunk list to LIST and
// prints "chunks bytes-to-fetch range-requests" as the chunked update would see them against OLD.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/sha256.hpp"
#include "platform/fs.hpp"
#include "transfer/fastcdc.hpp"

using namespace kestrum;

int main(int argc, char** argv) {
    if (argc < 7 || (argc - 5) % 2 != 0) return 2;
    const transfer::ChunkerParams p{static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                                    static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                                    static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10))};
    auto index = transfer::build_chunk_index(argv[1], p);
    if (!index) {
        std::fprintf(stderr, "%s\n", index.error().chain().c_str());
        return 1;
    }
    constexpr std::uint64_t kMaxRun = 32 * 1024 * 1024;
    for (int a = 5; a < argc; a += 2) {
        auto in = platform::File::open(argv[a], platform::File::Mode::Read);
        if (!in) return 1;
        std::vector<std::pair<std::uint64_t, std::string>> chunks;
        Sha256 whole, part;
        std::uint64_t size = 0;
        auto st = transfer::chunk_stream(
            [&](std::span<std::uint8_t> out) { return in->read(std::as_writable_bytes(out)); }, p,
            [&](std::uint64_t, std::span<const std::uint8_t> c) -> Status {
                whole.update(c);
                part.update(c);
                chunks.emplace_back(c.size(), part.finish_hex());
                size += c.size();
                return {};
            });
        if (!st) return 1;
        std::uint64_t fetch = 0, requests = 0, run = 0;
        bool open = false;
        for (const auto& [length, digest] : chunks) {
            const auto it = index->find(digest);
            if (it != index->end() && it->second.length == length) {
                open = false;
                continue;
            }
            if (open && run + length <= kMaxRun) {
                run += length;
            } else {
                ++requests;
                run = length;
                open = true;
            }
            fetch += length;
        }
        std::string doc = "{\"v\":1,\"size\":" + std::to_string(size) + ",\"sha256\":\"" + whole.finish_hex() +
                          "\",\"min\":" + argv[2] + ",\"avg\":" + argv[3] + ",\"max\":" + argv[4] + ",\"chunks\":[";
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            doc += (i ? ",[" : "[") + std::to_string(chunks[i].first) + ",\"" + chunks[i].second + "\"]";
        }
        doc += "]}";
        std::FILE* f = std::fopen(argv[a + 1], "wb");
        if (!f || std::fwrite(doc.data(), 1, doc.size(), f) != doc.size() || std::fclose(f) != 0) return 1;
        std::printf("%zu %llu %llu\n", chunks.size(), static_cast<unsigned long long>(fetch),
                    static_cast<unsigned long long>(requests));
    }
    return 0;
}
CPP
flock "$lock" c++ -std=c++23 -O2 -I"$repo/src" -I"$repo/src/platform/linux" -o "$work/est/model" "$work/est/model.cpp" \
  "$build/src/transfer/libkestrum_transfer.a" "$build/src/platform/libkestrum_platform.a" \
  "$build/src/common/libkestrum_common.a" -lcrypto

# Release 1 and the six release 2 client directories (data/world.pak plus one small file).
edits=(mid-1MiB-rewritten insert-100KiB-at-30% delete-64KiB-at-50% 10x4KiB-scattered last-1MiB-changed new-content)
python3 - "$work/src" <<'PY'
import os, random, sys
root = sys.argv[1]
size = 256 << 20
def noise(seed):
    r = random.Random(seed)
    return bytearray(b"".join(r.randbytes(1 << 20) for _ in range(size >> 20)))
base = noise(20260301)
rng = random.Random(7)
def rewrite(data, at, n):
    data[at:at + n] = rng.randbytes(n)
    return data
def write(name, data):
    os.makedirs(os.path.join(root, name, "data"), exist_ok=True)
    with open(os.path.join(root, name, "data", "world.pak"), "wb") as f:
        f.write(data)
    with open(os.path.join(root, name, "Read me.txt"), "w") as f:
        f.write("A sample client for the delta benchmark.\n")
write("r1", base)
write("e1", rewrite(bytearray(base), size // 2 - (512 << 10), 1 << 20))
at = size * 3 // 10
write("e2", base[:at] + rng.randbytes(100 << 10) + base[at:])
at = size // 2
write("e3", base[:at] + base[at + (64 << 10):])
data = bytearray(base)
for i in range(10):
    rewrite(data, (2 * i + 1) * size // 20 + rng.randrange(-(1 << 20), 1 << 20), 4096)
write("e4", data)
write("e5", rewrite(bytearray(base), size - (1 << 20), 1 << 20))
write("e6", noise(99))
PY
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
      if [[ $k == 6 ]]; then want="chunked update data/world.pak: only"; else want="chunked update data/world.pak: reused"; fi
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
python3 - "$work/res" "$runs" "$blocksize" "$default_sizes" "${edits[*]}" "${RTT_MS:-}" <<'PY'
import os, statistics, sys, zlib
res, runs, blocksize, default = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
edits = sys.argv[5].split()
rtt = sys.argv[6]
EDITS = range(1, 7)
SCATTERED = 4  # the scattered rewrites: the one edit where more bytes than zsync are allowed

def parse_log(path):
    reqs = []
    for line in open(path):
        method, uri, status, sent, rest = line.split(" ", 4)
        rng = rest.rsplit(" ", 1)[0].strip('"')
        reqs.append((uri, int(status), int(sent), None if rng == "-" else rng))
    return reqs

rows = {}  # (side, sizes, edit) -> [{seconds, sent, log, mem}]
for line in open(os.path.join(res, "runs.tsv")):
    side, sizes, edit, run, ns, mem, sent, log = line.rstrip("\n").split("\t")
    rows.setdefault((side, sizes, int(edit)), []).append(dict(t=int(ns) / 1e9, sent=int(sent), log=log, mem=int(mem)))
for key, rs in rows.items():
    if len({r["sent"] for r in rs}) != 1:
        print(f"note: bytes differ between runs for {key}: {[r['sent'] for r in rs]}")
est = {}
for line in open(os.path.join(res, "est.tsv")):
    sizes, edit, chunks, fetch, reqs, doc = line.rstrip("\n").split("\t")
    body = open(doc, "rb").read()
    # nginx's gzip_comp_level is 1; a gzip member is 12 bytes longer than a zlib stream.
    est[(sizes, int(edit))] = dict(chunks=int(chunks), fetch=int(fetch), reqs=int(reqs), list=len(body),
                                   listgz=len(zlib.compress(body, 1)) + 12)
refused = [l.strip() for l in open(os.path.join(res, "refused.txt")) if l.strip()]
sweep = sorted({s for s, _ in est}, key=lambda s: [int(x) for x in s.split("/")])
measured = [s for s in sweep if ("ours", s, 1) in rows]

def served(key):  # the first run's requests, as nginx logged them
    reqs = parse_log(rows[key][0]["log"])
    ranged = [r for r in reqs if r[3] is not None]
    return dict(docs=sum(r[2] for r in reqs if "/chunks/" not in r[0] and r[3] is None),
                list=sum(r[2] for r in reqs if "/chunks/" in r[0] or r[0].endswith(".zsync")),
                payload=sum(r[2] for r in ranged), requests=len(reqs), range_requests=len(ranged),
                ranges=sum(r[3].count(",") + 1 for r in ranged), sent=rows[key][0]["sent"])

def best(key):
    return min(r["t"] for r in rows[key])

def median(key):
    return statistics.median(r["t"] for r in rows[key])

docs = int(statistics.median(served(("ours", s, k))["docs"] for s in measured for k in EDITS)) if measured else 0

def our_bytes(s, k):
    """Measured bytes when the sizes could be published, else the model's figure (marked ~)."""
    if ("ours", s, k) in rows:
        return rows[("ours", s, k)][0]["sent"], ""
    e = est[(s, k)]
    return docs + e["listgz"] + e["fetch"], "~"

def short(s):
    f = lambda n: f"{n >> 20}M" if n >= 1 << 20 and n % (1 << 20) == 0 else f"{n >> 10}K"
    return "/".join(f(int(x)) for x in s.split("/"))

def kib(n):
    return f"{n / 1024:,.0f}"

W, C = 21, 15
col = lambda s: short(s) + ("" if s in measured else "~")
z = {k: served(("zsync", "-", k)) for k in EDITS}
print(f"256 MiB file, {runs} run(s) per update; zsync block size {blocksize} (zsyncmake's choice, .zsync header), "
      f"control file {kib(z[1]['list'])} KiB as served")
print(f"round trip: {rtt} ms through bench/delay_proxy ({float(rtt) / 2:g} ms each way)" if rtt else "round trip: loopback")
print(f"launcher's signed documents per update: {docs:,} bytes")
if refused:
    print("chunk sizes the publisher refuses; their bytes (marked ~) are the offline model's: documents + chunk list "
          "at gzip -1 + chunks the old file lacks")
    for r in refused:
        print(f"  {r}")
print()
print("KiB served by nginx per update (everything: documents, chunk list or control file, ranges)")
print(f"{'edit':{W}}" + "".join(f"{col(s):>{C}}" for s in sweep) + f"{'zsync':>12}")
for k in EDITS:
    print(f"{edits[k - 1]:{W}}" + "".join(f"{our_bytes(s, k)[1] + kib(our_bytes(s, k)[0]):>{C}}" for s in sweep)
          + f"{kib(z[k]['sent']):>12}")
for label, ks in (("total", EDITS), ("total w/o new-content", range(1, 6))):
    print(f"{label:{W}}" + "".join(f"{kib(sum(our_bytes(s, k)[0] for k in ks)):>{C}}" for s in sweep)
          + f"{kib(sum(z[k]['sent'] for k in ks)):>12}")
print()
print(f"wall time per update, best of {runs} (median) in s; each run holds the build lock")
print(f"{'edit':{W}}" + "".join(f"{short(s):>{C}}" for s in measured) + f"{'zsync':>{C}}")
for k in EDITS:
    print(f"{edits[k - 1]:{W}}" + "".join(f"{best(('ours', s, k)):>{C - 8}.3f} ({median(('ours', s, k)):.3f})" for s in measured)
          + f"{best(('zsync', '-', k)):>{C - 8}.3f} ({median(('zsync', '-', k)):.3f})")
print(f"{'total':{W}}" + "".join(f"{sum(best(('ours', s, k)) for k in EDITS):>{C - 8}.3f}        " for s in measured)
      + f"{sum(best(('zsync', '-', k)) for k in EDITS):>{C - 8}.3f}")
print(f"median time against zsync's median (at most 1.00 is as fast or faster)")
for k in EDITS:
    print(f"{edits[k - 1]:{W}}" + "".join(f"{median(('ours', s, k)) / median(('zsync', '-', k)):>{C}.2f}" for s in measured))
whole = [key for key in rows if key[0] == "whole"]
for key in whole:
    print(f"new-content through the launcher's whole-file download (chunked update off): best {best(key):.3f} s "
          f"(median {median(key):.3f}), {kib(rows[key][0]['sent'])} KiB served")
print()
print("requests per update: all / with a Range header (zsync: all / byte ranges asked for)")
print(f"{'edit':{W}}" + "".join(f"{col(s):>{C}}" for s in sweep) + f"{'zsync':>12}")
for k in EDITS:
    line = f"{edits[k - 1]:{W}}"
    for s in sweep:
        if s in measured:
            o = served(("ours", s, k))
            line += f"{str(o['requests']) + ' / ' + str(o['range_requests']):>{C}}"
        else:
            line += f"{'~ / ' + str(est[(s, k)]['reqs']):>{C}}"
    print(line + f"{str(z[k]['requests']) + ' / ' + str(z[k]['ranges']):>12}")
print(f"{'chunk list KiB gz(raw)':{W}}" + "".join(f"{kib(est[(s, 1)]['listgz']) + ' (' + kib(est[(s, 1)]['list']) + ')':>{C}}" for s in sweep)
      + f"{kib(z[1]['list']):>12}")
print(f"{'chunks in the file':{W}}" + "".join(f"{est[(s, 1)]['chunks']:>{C},}" for s in sweep))
print(f"{'mean chunk KiB':{W}}" + "".join(f"{(256 << 10) / est[(s, 1)]['chunks']:>{C}.0f}" for s in sweep))
def mem(s, ks):
    key = "ours" if s != "-" else "zsync"
    if key == "ours" and s not in measured:
        return "-"
    return f"{max(r['mem'] for k in ks for r in rows[(key, s, k)]) / 1024:.0f}"
print(f"{'peak RSS MiB, new':{W}}" + "".join(f"{mem(s, [6]):>{C}}" for s in sweep) + f"{mem('-', [6]):>12}")
print(f"{'peak RSS MiB, others':{W}}" + "".join(f"{mem(s, range(1, 6)):>{C}}" for s in sweep) + f"{mem('-', range(1, 6)):>12}")
print()
bad = []
for s in measured:
    for k in EDITS:
        o, e = served(("ours", s, k)), est[(s, k)]
        if o["payload"] != e["fetch"] or o["range_requests"] != e["reqs"] or abs(o["list"] - e["listgz"]) > e["listgz"] / 50:
            bad.append(f"{short(s)} {edits[k - 1]}: measured {o['payload']} bytes in {o['range_requests']} ranges, "
                       f"chunk list {o['list']}; model {e['fetch']} in {e['reqs']}, chunk list {e['listgz']}")
if measured:
    print("model against the measured sizes: " + ("ranges, bytes and chunk list (within 2 %) agree" if not bad else "DISAGREES"))
    for b in bad:
        print("  " + b)
    print()
print("target: fewer bytes than zsync for every edit but the scattered rewrites, less time (best of the runs) for every edit")
for s in sweep:
    lose_b = [edits[k - 1] for k in EDITS if k != SCATTERED and our_bytes(s, k)[0] >= z[k]["sent"]]
    if s in measured:
        lose_t = [edits[k - 1] for k in EDITS if best(("ours", s, k)) >= best(("zsync", "-", k))]
        verdict = "met" if not lose_b and not lose_t else "NOT met"
        why = (f"; more bytes: {', '.join(lose_b)}" if lose_b else "") + (f"; slower: {', '.join(lose_t)}" if lose_t else "")
    else:
        verdict = "bytes met (model; time not measurable)" if not lose_b else "bytes NOT met (model)"
        why = f"; more bytes: {', '.join(lose_b)}" if lose_b else ""
    print(f"  {s:24} {verdict}{why}{'   <- publisher default' if s == default else ''}")
PY
