#!/usr/bin/env bash
# End-to-end: patch-publish builds signed releases of a generated client, a private nginx serves
# them, and patch-client (the launcher's session without a window) installs and updates a client.
# Usage: e2e.sh PATCH_CLIENT PATCH_PUBLISH SWAPLING STAND_IN [PATCH_CLIENT_TRUSTING_TEST_CA TEST_CA_DIR]
# STAND_IN is the stand-in launcher (tests/support/stand_in.cpp), published as the newer one.
set -euo pipefail
client_bin=$1 publish_bin=$2 swapling_bin=$3 stand_in_bin=$4 tls_client_bin=${5:-} ca_dir=${6:-}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../scripts/lib/patchlab.sh"

work=$(mktemp -d)
cleanup() { stop_nginx; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
checks=0
pass() { checks=$((checks + 1)); echo "ok: $*"; }

mkdir -p "$work/trees" "$work/launcher"
make_sample_client "$work/sample" 64
pubkey=$("$publish_bin" keygen --secret-key "$work/key")
"$publish_bin" build --client "$work/sample" --out "$work/trees/r1" --secret-key "$work/key" --created 100 >/dev/null
ln -sfn r1 "$work/trees/live"
if [[ -n $tls_client_bin ]]; then
  ca_dir=$(cd "$ca_dir" && pwd)
  NGINX_TLS_CERT=$ca_dir/server.pem NGINX_TLS_KEY=$ca_dir/server.key
fi
start_nginx "$work/trees"
write_config "$work/config.json" "http://127.0.0.1:$NGINX_PORT/live/" "$pubkey"
run_client() { "$client_bin" --config "$work/config.json" --launcher-dir "$work/launcher" "$@"; }

# Release 1 into an empty launcher directory.
run_client --json > "$work/r1.jsonl" || fail "release 1 install failed"
diff -r "$work/sample" "$work/launcher/client" || fail "client differs from release 1"
[[ $(tail -1 "$work/r1.jsonl") == *'"phase":"ready"'*'"canPlay":true'* ]] || fail "no final ready event"
pass "release 1 installed over HTTP, byte for byte"

if [[ -n $tls_client_bin ]]; then
  mkdir -p "$work/tls-launcher"
  write_config "$work/tls-config.json" "https://127.0.0.1:$NGINX_TLS_PORT/live/" "$pubkey"
  sed -i 's/"allowInsecureHttp": true/"allowInsecureHttp": false/' "$work/tls-config.json"
  mark=$(wc -l < "$NGINX_ACCESS_LOG")
  "$tls_client_bin" --config "$work/tls-config.json" --launcher-dir "$work/tls-launcher" --json > "$work/tls.jsonl" \
    || fail "release 1 install over HTTPS failed"
  diff -r "$work/sample" "$work/tls-launcher/client" || fail "client differs from release 1 over HTTPS"
  protocols=$(protocols_since "$mark")
  [[ $protocols == "HTTP/2.0 " ]] || fail "expected only HTTP/2 requests over TLS, saw: $protocols"
  # The downloads in flight together share one connection as HTTP/2 streams.
  connections=$(connections_since "$mark" /live/files/)
  [[ $connections == 1 ]] || fail "expected the files over one HTTP/2 connection, saw $connections"
  # The release build trusts the public roots only, so it refuses the test authority.
  if "$client_bin" --config "$work/tls-config.json" --launcher-dir "$work/tls-launcher" 2> "$work/tls-refused.err" >/dev/null; then
    fail "the release build accepted a certificate from the test authority"
  fi
  grep -q "cannot connect to https://127.0.0.1:$NGINX_TLS_PORT/live/patcher.json" "$work/tls-refused.err" \
    || fail "unexpected refusal: $(cat "$work/tls-refused.err")"
  pass "release 1 installed over HTTPS with HTTP/2; the release build refuses the test authority"
fi

# Release 2: 1 MiB rewritten inside the large file, an insertion in a small file, new and deleted files.
python3 - "$work/sample" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
with open(os.path.join(root, "data", "world.pak"), "r+b") as f:
    f.seek(30 << 20)
    f.write(rng.randbytes(1 << 20))
p = os.path.join(root, "data", "zone03", "assets", "item_03_001.bin")
data = open(p, "rb").read()
open(p, "wb").write(data[:100] + b"inserted bytes" + data[100:])
os.makedirs(os.path.join(root, "data", "new zone"), exist_ok=True)
for i in range(3):
    open(os.path.join(root, "data", "new zone", f"fresh%{i}.bin"), "wb").write(rng.randbytes(5000))
os.remove(os.path.join(root, "data", "zone05", "sounds", "item_05_000.bin"))
os.remove(os.path.join(root, "data", "zone06", "assets", "item_06_001.bin"))
PY
"$publish_bin" build --client "$work/sample" --out "$work/trees/r2" --previous "$work/trees/r1" \
  --secret-key "$work/key" --created 200 >/dev/null
ln -sfn r2 "$work/trees/live"
mark=$(wc -l < "$NGINX_ACCESS_LOG")
run_client --json > "$work/r2.jsonl" || fail "release 2 update failed"
diff -r "$work/sample" "$work/launcher/client" || fail "client differs from release 2"
pass "release 2 applied: changed, inserted, new and deleted files"

world_bytes=$(ranged_bytes_since "$mark" /live/files/data/world.pak $((4 * 1024 * 1024))) || fail "the large file"
pass "the large file came through Range requests only ($world_bytes bytes for a 1 MiB change)"

if [[ -n $tls_client_bin ]]; then
  mark=$(wc -l < "$NGINX_ACCESS_LOG")
  "$tls_client_bin" --config "$work/tls-config.json" --launcher-dir "$work/tls-launcher" --json > "$work/tls-r2.jsonl" \
    || fail "release 2 update over HTTPS failed"
  diff -r "$work/sample" "$work/tls-launcher/client" || fail "client differs from release 2 over HTTPS"
  # The chunked update's Range requests are streams of the connection the whole files use.
  connections=$(connections_since "$mark" /live/files/)
  [[ $connections == 1 ]] || fail "expected the update's files and ranges over one HTTP/2 connection, saw $connections"
  pass "release 2 applied over HTTPS, its files and Range requests over one HTTP/2 connection"
fi

# A session killed with SIGKILL during its install, then run again.
python3 - "$work/sample" <<'PY'
import os, sys
root = sys.argv[1]
for d, _, files in os.walk(os.path.join(root, "data")):
    for f in files:
        if f.startswith("item_"):
            p = os.path.join(d, f)
            data = open(p, "rb").read()
            open(p, "wb").write(data[::-1] + b"r3")
PY
"$publish_bin" build --client "$work/sample" --out "$work/trees/r3" --previous "$work/trees/r2" \
  --secret-key "$work/key" --created 300 >/dev/null
ln -sfn r3 "$work/trees/live"
# Started directly, not through the shell function, so that $! is patch-client itself.
"$client_bin" --config "$work/config.json" --launcher-dir "$work/launcher" --json > "$work/r3-killed.jsonl" &
pid=$!
journal="$work/launcher/.patcher/transaction.json"
while kill -0 "$pid" 2>/dev/null && [[ ! -e $journal ]]; do :; done
kill -9 "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
[[ -e $journal ]] && interrupted=yes || interrupted=no
run_client --json > "$work/r3.jsonl" || fail "the run after the kill failed"
diff -r "$work/sample" "$work/launcher/client" || fail "client differs from release 3 after the kill"
[[ ! -e $journal ]] || fail "journal left behind"
pass "a session killed during its install (journal left: $interrupted) is completed by the next run"

# A launcher that is not a program of this system (a script here) is refused at publish time.
printf '#!/bin/sh\necho new\n' > "$work/Kestrum.exe"
if "$publish_bin" build --client "$work/sample" --out "$work/trees/r4" --previous "$work/trees/r3" \
  --secret-key "$work/key" --created 400 --launcher "$work/Kestrum.exe" --launcher-version 2.0.0 \
  >/dev/null 2>"$work/refused"; then
  fail "patch-publish published a script as the launcher"
fi
grep -q "is not a .* program: not a Linux program: it is a script" "$work/refused" || fail "refusal: $(cat "$work/refused")"
[[ ! -e $work/trees/r4 ]] || fail "the refused release left a tree"
pass "patch-publish refuses a launcher that is not a program of this system"

# Self-update: release 4 publishes a newer launcher (the stand-in program, which leaves started.txt
# where it starts); patch-client, given its launcher directory relative to its working directory,
# hands over to swapling.
cp "$swapling_bin" "$work/launcher/swapling.exe"
printf '#!/bin/sh\necho old\n' > "$work/launcher/Kestrum.exe"
cp "$stand_in_bin" "$work/Kestrum.exe"
"$publish_bin" build --client "$work/sample" --out "$work/trees/r4" --previous "$work/trees/r3" \
  --secret-key "$work/key" --created 400 --launcher "$work/Kestrum.exe" --launcher-version 2.0.0 >/dev/null
ln -sfn r4 "$work/trees/live"
set +e
(cd "$work" && "$client_bin" --config config.json --launcher-dir launcher --json > r4.jsonl)
status=$?
set -e
(( status == 2 )) || fail "patch-client exited $status instead of 2 for a newer launcher"
for _ in $(seq 100); do [[ -e $work/launcher/started.txt ]] && break; sleep 0.1; done
[[ -e $work/launcher/started.txt ]] || fail "the new launcher was not started: $(cat "$work/launcher/swapling.log" 2>/dev/null)"
cmp -s "$work/Kestrum.exe" "$work/launcher/Kestrum.exe" || fail "the launcher executable was not replaced"
[[ ! -e $work/launcher/Kestrum.exe.old ]] || fail "backup left behind"
grep -q "Launcher 2.0.0 downloaded and handed over to swapling.exe" "$work/launcher/patcher.log" \
  || fail "patcher.log does not say which launcher was handed over"
for _ in $(seq 100); do grep -qs "^swapped in launcher 2.0.0 " "$work/launcher/swapling.log" && break; sleep 0.1; done
grep -q "^swapped in launcher 2.0.0 " "$work/launcher/swapling.log" || fail "swapling.log: $(cat "$work/launcher/swapling.log")"
pass "self-update: swapling replaced the launcher and started it, and both logs name version 2.0.0"

echo "$checks passed, 0 failed"
