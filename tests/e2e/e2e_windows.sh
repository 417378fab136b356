#!/usr/bin/env bash
# End-to-end on Windows, under wine: patch-publish.exe publishes a client whose names are not all
# ASCII, a private nginx serves it over HTTPS, and patch-client.exe (built to trust the test
# authority) installs it into a launcher directory whose path has non-ASCII letters, updates it
# through Range requests, and resumes a download across a dropped connection. Every result is
# compared byte for byte with the release; with a Linux patch-client given, its events and log lines
# are compared with the Windows program's too.
# Usage: e2e_windows.sh PATCH_CLIENT_TESTCA_EXE PATCH_PUBLISH_EXE TEST_CA_DIR [LINUX_PATCH_CLIENT]
# Needs WINEPREFIX with a running wine server (scripts/lib/wine.sh).
set -euo pipefail
client_exe=$1 publish_exe=$2 ca_dir=$(cd "$3" && pwd) linux_client=${4:-}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../scripts/lib/patchlab.sh"

work=$(mktemp -d)
# KEEP_WORK=1 keeps the scratch directory for a look after a failure.
cleanup() { stop_nginx; [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
checks=0
pass() { checks=$((checks + 1)); echo "ok: $*"; }

# A Unix path as the Windows programs see it under wine (drive Z: is the Unix root).
win() { printf 'Z:%s' "${1//\//\\}"; }
# Wine's own start-up messages go to stderr; the programs' output is in files, never a pipe.
publish() { wine "$publish_exe" "$@"; }

mkdir -p "$work/trees"
make_sample_client "$work/sample" 20
# Names in several scripts, in nested directories, and a client directory named the same way.
python3 - "$work/sample" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(11)
for rel in ["data/Über straße/Größe.bin", "data/Ελληνικά/αρχείο.bin", "data/日本語/ファイル.dat", "Читать меня.txt"]:
    os.makedirs(os.path.dirname(os.path.join(root, rel)) or root, exist_ok=True)
    open(os.path.join(root, rel), "wb").write(rng.randbytes(rng.randint(1, 30000)))
PY
launcher="$work/Jocuri Ăîșț/Lansator Ünï"
mkdir -p "$launcher"

publish keygen --secret-key "$(win "$work/key")" > "$work/pubkey.txt"
pubkey=$(tr -d '\r\n' < "$work/pubkey.txt")
[[ $pubkey =~ ^[0-9a-f]{64}$ ]] || fail "keygen printed no public key: $(cat "$work/pubkey.txt")"
publish build --client "$(win "$work/sample")" --out "$(win "$work/trees/r1")" --secret-key "$(win "$work/key")" \
  --created 100 > "$work/build1.out" || fail "patch-publish.exe build failed"
ln -sfn r1 "$work/trees/live"
wine "$publish_exe" verify-tree --public-key "$pubkey" "$(win "$work/trees/r1")" > "$work/verify.out" \
  || fail "the published tree does not verify: $(cat "$work/verify.out")"
pass "patch-publish.exe keygen, build and verify-tree with non-ASCII client names"

NGINX_TLS_CERT=$ca_dir/server.pem NGINX_TLS_KEY=$ca_dir/server.key
start_nginx "$work/trees"
# A DNS name: the server certificate names localhost.
write_config "$work/config.json" "https://localhost:$NGINX_TLS_PORT/live/" "$pubkey"
sed -i 's/"allowInsecureHttp": true/"allowInsecureHttp": false/' "$work/config.json"
run_client() { wine "$client_exe" --config "$(win "$work/config.json")" --launcher-dir "$(win "$launcher")" "$@"; }

mark=$(wc -l < "$NGINX_ACCESS_LOG")
run_client --json > "$work/r1.jsonl" || fail "release 1 install failed: $(tail -3 "$work/r1.jsonl")"
diff -r "$work/sample" "$launcher/client" || fail "client differs from release 1"
[[ $(tail -1 "$work/r1.jsonl") == *'"phase":"ready"'*'"canPlay":true'* ]] || fail "no final ready event"
protocols=$(protocols_since "$mark")
[[ $protocols == "HTTP/2.0 " ]] || fail "expected only HTTP/2 requests over TLS, saw: $protocols"
pass "release 1 installed over HTTPS with HTTP/2 into a non-ASCII directory, byte for byte"

if [[ -n $linux_client ]]; then
  # The same release through the Linux program: the same events (but for speeds and times) and the
  # same log lines (but for their time stamps).
  # Over plain HTTP: the Linux build trusts its own test authority, not this build's.
  mkdir -p "$work/linux-launcher"
  write_config "$work/linux-config.json" "http://127.0.0.1:$NGINX_PORT/live/" "$pubkey"
  "$linux_client" --config "$work/linux-config.json" --launcher-dir "$work/linux-launcher" --json \
    > "$work/linux.jsonl" || fail "the Linux patch-client failed"
  # How often a download reports depends on timing, and parallel work reports in any order: the
  # other phases in order, the final event whole, and the log's lines without their times, sorted.
  normal_events() { python3 - "$1" <<'PY'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
phases = [e["phase"] for e in events if e["phase"] != "downloading"]
print([p for i, p in enumerate(phases) if i == 0 or phases[i - 1] != p])
print(json.dumps(events[-1], sort_keys=True, ensure_ascii=False))
PY
  }
  diff <(normal_events "$work/r1.jsonl") <(normal_events "$work/linux.jsonl") \
    || fail "the Windows and Linux programs reported different events"
  normal_log() { sed -E 's/^[0-9]+ //' "$1" | tr -d '\r' | sort; }
  diff <(normal_log "$launcher/patcher.log") <(normal_log "$work/linux-launcher/patcher.log") \
    || fail "the Windows and Linux programs logged different lines"
  pass "the same events and log lines as the Linux program"
fi

# Release 2: 1 MiB rewritten inside the large file, a new non-ASCII file, one deleted.
python3 - "$work/sample" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
with open(os.path.join(root, "data", "world.pak"), "r+b") as f:
    f.seek(10 << 20)
    f.write(rng.randbytes(1 << 20))
open(os.path.join(root, "data", "日本語", "新しい.bin"), "wb").write(rng.randbytes(4000))
os.remove(os.path.join(root, "data", "Über straße", "Größe.bin"))
PY
publish build --client "$(win "$work/sample")" --out "$(win "$work/trees/r2")" --previous "$(win "$work/trees/r1")" \
  --secret-key "$(win "$work/key")" --created 200 > "$work/build2.out" \
  || fail "patch-publish.exe build of release 2 failed"
ln -sfn r2 "$work/trees/live"
mark=$(wc -l < "$NGINX_ACCESS_LOG")
run_client --json > "$work/r2.jsonl" || fail "release 2 update failed"
diff -r "$work/sample" "$launcher/client" || fail "client differs from release 2"
world_bytes=$(ranged_bytes_since "$mark" /live/files/data/world.pak $((4 * 1024 * 1024))) || fail "the large file"
pass "release 2 applied through a chunked delta ($world_bytes bytes of the large file for a 1 MiB change)"

# Release 3: a new large file, served slowly; the server goes away while it downloads and comes
# back on the same port. The download resumes where it stopped instead of starting over.
python3 - "$work/sample" <<'PY'
import os, random, sys
open(os.path.join(sys.argv[1], "data", "expansion.pak"), "wb").write(random.Random(3).randbytes(6 << 20))
PY
publish build --client "$(win "$work/sample")" --out "$(win "$work/trees/r3")" --previous "$(win "$work/trees/r2")" \
  --secret-key "$(win "$work/key")" --created 300 > "$work/build3.out" || fail "build of release 3 failed"
ln -sfn r3 "$work/trees/live"
stop_nginx
NGINX_RATE=1m start_nginx "$work/trees"
mark=$(wc -l < "$NGINX_ACCESS_LOG")
run_client --json > "$work/r3.jsonl" &
client_pid=$!
started() { [[ -n $(find "$launcher/.patcher" -name '*.part' -size +1000k 2>/dev/null) ]]; }
for _ in $(seq 300); do started && break; sleep 0.1; done
started || fail "the large download never got going"
stop_nginx
sleep 1
NGINX_RATE=0 start_nginx "$work/trees"
wait "$client_pid" || fail "release 3 update failed after the dropped connection: $(tail -2 "$work/r3.jsonl")"
diff -r "$work/sample" "$launcher/client" || fail "client differs from release 3"
resumed=$(tail -n "+$((mark + 1))" "$NGINX_ACCESS_LOG" | grep ' /live/files/data/expansion.pak ' | grep -c '"bytes=[1-9]' || true)
(( resumed >= 1 )) || fail "the download started over instead of resuming: $(grep expansion "$NGINX_ACCESS_LOG")"
pass "a download cut by a dropped connection resumed with a Range request"

echo "$checks passed, 0 failed"
