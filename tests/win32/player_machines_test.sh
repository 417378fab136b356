#!/usr/bin/env bash
# The machines players have, under wine: a Windows profile whose user name is not ASCII (a prefix
# of this test's own, which wine names after USER when it makes it), a client in a OneDrive folder
# below that profile with paths past 260 characters, installed and updated by patch-client.exe; a
# file held open by another program (a security program's scan) past the retries, which fails the
# update naming the file and the cause, in the error event and patcher.log, and changes nothing;
# and the launcher, installed below the profile, through its start-up to the page with the stand-in
# WebView2 runtime, its user-data folder in the profile's %LOCALAPPDATA%.
# Usage: player_machines_test.sh WORK_DIR PATCH_CLIENT_EXE PATCH_PUBLISH_EXE HOLD_FILE_EXE LAUNCHER_EXE
#          RUNTIME_DLL SETUP_EXE PAGE_DIR CONFIG_JSON
# Needs DISPLAY (scripts/lib/wine.sh); WORK_DIR keeps the prefix between runs.
set -euo pipefail
base=$1 client_exe=$2 publish_exe=$3 hold_exe=$4 launcher_exe=$5 runtime=$6 setup=$7 page=$8 config=$9
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../scripts/lib/patchlab.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }
win() { printf 'Z:%s' "${1//\//\\}"; }  # a Unix path outside the prefix, as the Windows programs see it

# Wine takes the profile's name from USER when it makes the prefix, and the user's name from it
# at every start; the letters need a UTF-8 locale on the way in.
user='Zoë-Ștefan'
export USER=$user USERNAME=$user LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEPREFIX=$base/prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$base"
work=$(mktemp -d "$base/run.XXXXXX")
holder=
cleanup() {
  if [[ -n $holder ]]; then
    touch "$held_file.release"
    wait "$holder" 2>/dev/null || true
  fi
  stop_nginx
  wineserver -k 2>/dev/null || true
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  # Never a pipe: the first program's services keep its output open.
  wineboot -i >"$base/wineboot.log" 2>&1 || true
  wineserver -w
fi
profile=$WINEPREFIX/drive_c/users/$user
[[ -d $profile/AppData/Local ]] || fail "wine made no profile named $user: $(ls "$WINEPREFIX/drive_c/users" 2>&1)"
wineserver -p
wine cmd /c exit >/dev/null 2>&1 || true
pass "a wine profile named $user"

# A client with a folder deep enough that its files' paths in the launcher's directory pass 260
# characters, and names beyond ASCII.
make_sample_client "$work/sample" 2
python3 - "$work/sample" <<'PY'
import os, sys
root = sys.argv[1]
deep = os.path.join(root, "data", *["nivel-adânc-%02d" % i for i in range(12)])
os.makedirs(deep)
open(os.path.join(deep, "hartă-lungă.bin"), "wb").write(os.urandom(70000))
open(os.path.join(root, "Citește-mă.txt"), "w", encoding="utf-8").write("Bun venit!\n")
PY
launcher_dir="$profile/OneDrive/Games/Kestrum Ünï"
launcher_w="C:\\users\\$user\\OneDrive\\Games\\Kestrum Ünï"
programs="$profile/AppData/Local/Programs/Kestrum"
rm -rf "$profile/OneDrive" "$programs"  # an earlier run's
mkdir -p "$launcher_dir" "$programs"
longest=$(cd "$work/sample" && find . -type f | awk -v base="${#launcher_w}" '{ n = base + length("\\client") + length($0) - 1; if (n > max) max = n } END { print max }')
((longest > 260)) || fail "the longest client path has only $longest characters"

publish() { wine "$publish_exe" "$@"; }
publish keygen --secret-key "$(win "$work/key")" > "$work/pubkey.txt" 2>"$work/err" || fail "keygen: $(cat "$work/err")"
pubkey=$(tr -d '\r\n' < "$work/pubkey.txt")
mkdir -p "$work/trees"
publish build --client "$(win "$work/sample")" --out "$(win "$work/trees/r1")" --secret-key "$(win "$work/key")" \
  --created 100 >/dev/null 2>"$work/err" || fail "patch-publish.exe build: $(cat "$work/err")"
ln -sfn r1 "$work/trees/live"
start_nginx "$work/trees"
write_config "$work/config.json" "http://127.0.0.1:$NGINX_PORT/live/" "$pubkey"
run_client() { wine "$client_exe" --config "$(win "$work/config.json")" --launcher-dir "$launcher_w" --json; }

run_client > "$work/r1.jsonl" 2>"$work/r1.err" || fail "the install failed: $(tail -2 "$work/r1.jsonl")"
diff -r "$work/sample" "$launcher_dir/client" >/dev/null || fail "the client differs from release 1"
[[ $(tail -1 "$work/r1.jsonl") == *'"phase":"ready"'*'"canPlay":true'* ]] || fail "no final ready event"
grep -q "Patch completed successfully" "$launcher_dir/patcher.log" || fail "patcher.log: $(cat "$launcher_dir/patcher.log")"
pass "release 1 installed into $launcher_w\\client, paths up to $longest characters, with its patcher.log"

# Release 2 changes a file, which a security program holds open without sharing it for as long as
# the update tries: the update fails naming the file and the cause, and the client stays release 1.
cp -r "$work/sample" "$work/release1"
held_rel="data/zone03/assets/item_03_001.bin"
printf 'release 2' >> "$work/sample/$held_rel"
publish build --client "$(win "$work/sample")" --out "$(win "$work/trees/r2")" --previous "$(win "$work/trees/r1")" \
  --secret-key "$(win "$work/key")" --created 200 >/dev/null 2>"$work/err" || fail "build of release 2: $(cat "$work/err")"
ln -sfn r2 "$work/trees/live"
held_file="$launcher_dir/client/$held_rel"
wine "$hold_exe" "$launcher_w\\client\\${held_rel//\//\\}" >/dev/null 2>&1 &
holder=$!
for _ in $(seq 100); do [[ -e $held_file.held ]] && break; sleep 0.1; done
[[ -e $held_file.held ]] || fail "the holder did not take $held_rel"
rm -f "$held_file.held"
! run_client > "$work/held.jsonl" 2>"$work/held.err" || fail "the update succeeded while the file was held"
held_w="$launcher_w\\client\\${held_rel//\//\\}"
cause="another program holds the file open, likely a security program scanning it or the game still running"
python3 - "$work/held.jsonl" "$held_w" "$cause" <<'PY' || fail "the error event: $(tail -1 "$work/held.jsonl")"
import json, sys
last = json.loads(open(sys.argv[1], encoding="utf-8").read().splitlines()[-1])
assert last["phase"] == "error", last
assert sys.argv[2] in last["message"] and sys.argv[3] in last["message"], last["message"]
PY
grep -F "$cause" "$launcher_dir/patcher.log" | grep -qF "$held_w" || fail "patcher.log: $(tail -3 "$launcher_dir/patcher.log")"
touch "$held_file.release"
wait "$holder" || fail "the holder ended with an error"
holder=
rm -f "$held_file.release"
diff -r "$work/release1" "$launcher_dir/client" >/dev/null || fail "the failed update changed the client"
pass "a file held open past the retries: the update fails naming it and the cause, the client stays release 1"

run_client > "$work/r2.jsonl" 2>"$work/r2.err" || fail "the update after the holder let go: $(tail -2 "$work/r2.jsonl")"
diff -r "$work/sample" "$launcher_dir/client" >/dev/null || fail "the client differs from release 2"
pass "once the file is let go, the next update installs release 2"
stop_nginx

# The launcher installed below the profile, as the installer puts it, through its start-up to the
# page: its user-data folder is the profile's, letters and all.
(cd "$programs" && KESTRUM_WV2_TEST_CASES=main python3 "$here/webview2/webview_test.py" "$launcher_exe" "$runtime" "$setup" \
  "$page" "$config") >"$work/webview.log" 2>&1 || fail "the launcher: $(grep -v '^ok' "$work/webview.log" | tail -20)"
grep -qF "got the user-data folder C:\\users\\$user\\AppData\\Local\\" "$work/webview.log" \
  || fail "the user-data folder: $(grep user-data "$work/webview.log")"
pass "the launcher in $user's profile reaches its page, its user-data folder in the profile"
