#!/usr/bin/env bash
# The players' installer (scripts/make-installer) under wine, as a player meets it, signed
# (installer and uninstaller) when made with --sign. The user's
# programs folder, Start menu and desktop are pointed at fresh folders of this test for its run
# (wine's desktop is the Unix home), so that what the installer leaves is all there is to see.
# - `/S` installs the launcher directory into LOCALAPPDATA\Programs\<launcherName>, with the
#   Start-menu shortcut only, and the Apps entry under HKCU; the installed launcher starts (the
#   stand-in runtime registered: its page is navigated to).
# - While that launcher runs an upgrade refuses, leaving it alone; once it has ended, a newer
#   version (`/S /DESKTOP`) replaces the files in place, takes away the one the older version had
#   and the newer lacks, keeps one Apps entry and the client the launcher downloaded, and adds the
#   desktop shortcut. The WebView2 bootstrapper it carries is not run while a runtime is
#   installed, and is run `/silent /install` by the next install when none is.
# - A folder holding someone else's files is refused (through the pages: Next says why).
# - An older version over a newer one asks the player first (silently, it installs).
# - `uninstall.exe /S` leaves nothing of ours (files, shortcuts, the Apps entry, the web view's
#   data) and keeps the client; an install into the folder it kept, through its pages, takes it up
#   again and starts the launcher at its finish, and the uninstaller run as a player runs it (its buttons and question answered with keys, a window
#   manager up) asks before removing the client, and with Yes removes the folder whole.
# Every registry value changed in the shared prefix is put back at the end, and after a run that
# was killed, at the next start.
# Usage: installer_test.sh BUILD_DIR PATCHER_CONFIG RUNTIME_DLL SETUP_STAND_IN_EXE
#   (WINEPREFIX with a wine server up, and DISPLAY, as scripts/lib/wine.sh sets them)
set -euo pipefail
[[ -n ${DISPLAY:-} && -n ${WINEPREFIX:-} ]] || {
  echo "FAIL: no wine prefix or display (run it through scripts/test-windows)" >&2
  exit 1
}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build=$1 config=$2 runtime_dll=$3 setup_stand_in=$4
work=$build/tests/windows-installer
saved=$work.saved
# Shortcuts stay shortcuts: no menu entries of the host's desktop made from them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-};winemenubuilder.exe=d"
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

mapfile -t names < <(python3 -c 'import json, sys; c = json.load(open(sys.argv[1]))
for k in ("launcherName", "launcherVersion", "launcherExecutable", "appIdentifier", "companyName"): print(c[k])' "$config")
name=${names[0]} version=${names[1]} exe=${names[2]} app_id=${names[3]} company=${names[4]}
folders_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders'
apps_key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$app_id"
runtime_key='HKCU\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'

source "$root/tests/win32/registry_journal.sh"
source "$root/tests/win32/window_manager.sh"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_window_manager
  # What a run that was killed leaves: a launcher started in the installed folder would hold the
  # single-instance lock of the next start.
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/cwd" 2>/dev/null) == "$work"/* ]] && kill -9 "${p#/proc/}" 2>/dev/null || true
  done
  wine reg delete "$apps_key" /f >/dev/null 2>&1 || true
  restore_values
}
cleanup
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"/{local,programs,desktop}
save_value "$folders_key" "Local AppData"
save_value "$folders_key" Programs
save_value "$folders_key" Desktop
save_value "$runtime_key" EBWebView
wine reg add "$folders_key" /v "Local AppData" /t REG_EXPAND_SZ /d "$(winepath -w "$work/local")" /f >/dev/null 2>&1
wine reg add "$folders_key" /v Programs /t REG_EXPAND_SZ /d "$(winepath -w "$work/programs")" /f >/dev/null 2>&1
wine reg add "$folders_key" /v Desktop /t REG_EXPAND_SZ /d "$(winepath -w "$work/desktop")" /f >/dev/null 2>&1
runtime="$work/runtime/130.0.2849.0"
mkdir -p "$runtime/EBWebView/x64"
cp "$runtime_dll" "$runtime/EBWebView/x64/EmbeddedBrowserWebView.dll"
register_runtime() { wine reg add "$runtime_key" /v EBWebView /t REG_SZ /d "$(winepath -w "$runtime")" /f >/dev/null 2>&1; }

wait_for() {  # seconds, command...: true once the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
}
files_of() { (cd "$1" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort); }
apps_value() { reg_get "$apps_key" "$1" | cut -d' ' -f2-; }
installed=$work/local/Programs/$name

# --- the installers: the build's directory at its version; a newer one with one file changed, one
# gone and the bootstrapper beside the launcher
SOURCE_DATE_EPOCH=1700000000 cmake --install "$build" --prefix "$work/v1" --strip >/dev/null
cp -a "$work/v1" "$work/v2"
echo "only in the older version" >"$work/v1/older-only.txt"
printf 'newer' >>"$work/v2/swapling.exe"  # after the program's end: it still runs
cp "$setup_stand_in" "$work/v2/MicrosoftEdgeWebview2Setup.exe"
# The older one signed (with a certificate made here, by scripts/sign-windows), the newer not.
openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj "/CN=$company test signer" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/sign.key" -out "$work/sign.pem" 2>/dev/null
KESTRUM_SIGN_CERT=$work/sign.pem KESTRUM_SIGN_KEY=$work/sign.key KESTRUM_SIGN_CA=$work/sign.pem \
  "$root/scripts/make-installer" "$build" "$work/setup-1.exe" --dir "$work/v1" --sign >/dev/null
"$root/scripts/make-installer" "$build" "$work/setup-2.exe" --dir "$work/v2" --version 9.8.7 >/dev/null
x86_64-w64-mingw32-objdump -f "$work/setup-1.exe" | grep -q 'file format pei-x86-64' || fail "the installer is not a 64-bit program"
signed() { osslsigncode verify -CAfile "$work/sign.pem" -in "$1" >/dev/null 2>&1; }
signed "$work/setup-1.exe" || fail "the installer made with --sign does not verify"
! signed "$work/setup-2.exe" || fail "the installer made without --sign is signed"
pass "the installers built, one signed"

# --- a fresh install, silent
register_runtime
wine "$work/setup-1.exe" /S >"$work/install-1.txt" 2>&1 || fail "the install ended with $?: $(cat "$work/install-1.txt")"
[[ $(files_of "$installed") == "$( (files_of "$work/v1"; echo uninstall.exe) | LC_ALL=C sort)" ]] \
  || fail "installed:"$'\n'"$(files_of "$installed")"
for f in $(files_of "$work/v1"); do cmp -s "$work/v1/$f" "$installed/$f" || fail "installed $f differs"; done
[[ $(files_of "$work/programs") == "$name.lnk" ]] || fail "Start menu: $(files_of "$work/programs")"
[[ -z $(files_of "$work/desktop") ]] || fail "a desktop shortcut nobody asked for: $(files_of "$work/desktop")"
win_dir=$(winepath -w "$installed")
want="DisplayName=$name|Publisher=$company|DisplayVersion=$version|DisplayIcon=\"$win_dir\\$exe\",0"
want+="|UninstallString=\"$win_dir\\uninstall.exe\"|QuietUninstallString=\"$win_dir\\uninstall.exe\" /S"
want+="|InstallLocation=$win_dir|NoModify=0x1|NoRepair=0x1"
IFS='|' read -ra pairs <<<"$want"
for pair in "${pairs[@]}"; do
  [[ $(apps_value "${pair%%=*}") == "${pair#*=}" ]] || fail "Apps entry ${pair%%=*}: $(apps_value "${pair%%=*}"), not ${pair#*=}"
done
size=$(apps_value EstimatedSize)
(($(du -sk --apparent-size "$work/v1" | cut -f1) == size)) || fail "EstimatedSize $size"
signed "$installed/uninstall.exe" || fail "the signed installer's uninstaller does not verify"
pass "installed into LOCALAPPDATA\\Programs\\$name with the Start-menu shortcut and the Apps entry"

# --- the installed launcher starts, through the stand-in runtime
record=$work/runtime-record.txt
(cd "$installed" && KESTRUM_WV2_DOUBLE_LOG=$(winepath -w "$record") exec wine "$exe" >"$work/launcher.txt" 2>&1) &
launcher=$!
pids+=("$launcher")
wait_for 60 grep -q '"ICoreWebView2::Navigate"' "$record" 2>/dev/null \
  || fail "the installed launcher navigated to no page: $(cat "$work/launcher.txt" "$installed/patcher.log" 2>/dev/null)"
pass "the installed launcher starts and navigates to its page"

status=0
wine "$work/setup-2.exe" /S >"$work/install-busy.txt" 2>&1 || status=$?
((status != 0)) || fail "an upgrade while the launcher runs ended with 0"
cmp -s "$work/v1/swapling.exe" "$installed/swapling.exe" || fail "an upgrade while the launcher runs replaced swapling.exe"
kill -0 "$launcher" 2>/dev/null || fail "the launcher ended during the refused upgrade"
pass "an upgrade while the launcher runs refuses ($status) and leaves it alone"
kill "$launcher"
wait "$launcher" 2>/dev/null || true

# --- the upgrade, with what the launcher downloaded beside it
mkdir -p "$installed/data" "$installed/.patcher"
echo "game" >"$installed/data/game.pak"
echo "log" >>"$installed/patcher.log"
client=(.patcher data data/game.pak patcher.log)
wine "$work/setup-2.exe" /S /DESKTOP >"$work/install-2.txt" 2>&1 || fail "the upgrade ended with $?: $(cat "$work/install-2.txt")"
for f in "${client[@]}"; do [[ -e $installed/$f ]] || fail "the upgrade lost the client's $f"; done
[[ $(apps_value DisplayVersion) == 9.8.7 ]] || fail "the Apps entry says $(apps_value DisplayVersion) after the upgrade"
for f in $(files_of "$work/v2"); do cmp -s "$work/v2/$f" "$installed/$f" || fail "upgraded $f differs"; done
[[ ! -e $installed/older-only.txt ]] || fail "the older version's own file stayed"
(($(wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' | tr -d '\r' | grep -c "\\\\$app_id$") == 1)) \
  || fail "not one Apps entry"
[[ $(files_of "$work/desktop") == "$name.lnk" ]] || fail "no desktop shortcut with /DESKTOP"
[[ ! -e $installed/MicrosoftEdgeWebview2Setup.txt ]] || fail "the bootstrapper ran with a runtime installed"
wine "$work/setup-2.exe" /S >/dev/null 2>&1 || fail "a second install of the same version"
for f in "${client[@]}"; do [[ -e $installed/$f ]] || fail "the upgrade lost the client's $f"; done
[[ $(files_of "$work/desktop") == "$name.lnk" ]] || fail "an upgrade without /DESKTOP dropped the desktop shortcut"
pass "a newer version replaced the files in place, one Apps entry, the client and the shortcuts kept"

# --- no runtime: the bootstrapper runs, and stays beside the launcher
wine reg delete "$runtime_key" /v EBWebView /f >/dev/null 2>&1
KESTRUM_WV2_SETUP_RUNTIME=$(winepath -w "$runtime") wine "$work/setup-2.exe" /S >/dev/null 2>&1 || fail "the install without a runtime"
[[ $(cat "$installed/MicrosoftEdgeWebview2Setup.txt" 2>/dev/null) == $'/silent\t/install' ]] \
  || fail "the bootstrapper was run with: $(cat "$installed/MicrosoftEdgeWebview2Setup.txt" 2>/dev/null)"
reg_get "$runtime_key" EBWebView >/dev/null || fail "the bootstrapper's runtime is not registered"
[[ -f $installed/MicrosoftEdgeWebview2Setup.exe ]] || fail "the bootstrapper is gone"
rm "$installed/MicrosoftEdgeWebview2Setup.txt"
pass "without a runtime the installer ran the bootstrapper /silent /install"

# --- someone else's folder
mkdir -p "$work/foreign"
echo "mine" >"$work/foreign/notes.txt"
status=0
wine "$work/setup-1.exe" /S "/D=$(winepath -w "$work/foreign")" >/dev/null 2>&1 || status=$?
((status != 0)) || fail "an install into a folder of other files ended with 0"
[[ $(files_of "$work/foreign") == notes.txt ]] || fail "the installer wrote into a folder of other files: $(files_of "$work/foreign")"
pass "a folder holding other files is refused ($status)"

# --- the silent uninstall (it runs from a copy of itself, and the call returns at once)
mkdir -p "$work/local/$app_id/WebView2"
wine "$installed/uninstall.exe" /S >/dev/null 2>&1 || fail "the uninstall ended with $?"
gone() { [[ ! -e $installed/uninstall.exe ]] && ! wine reg query "$apps_key" >/dev/null 2>&1; }
wait_for 60 gone || fail "the uninstall did not finish"
for f in $(files_of "$work/v1") $(files_of "$work/v2") uninstall.exe; do
  [[ ! -e $installed/$f ]] || fail "the uninstall left $f"
done
for f in "${client[@]}"; do [[ -e $installed/$f ]] || fail "the uninstall took the client's $f"; done
[[ -z $(files_of "$work/programs")$(files_of "$work/desktop") ]] || fail "shortcuts stayed: $(files_of "$work/programs") $(files_of "$work/desktop")"
[[ ! -e $work/local/$app_id ]] || fail "the web view's data stayed: $(files_of "$work/local/$app_id")"
pass "the silent uninstall left the client and nothing of ours"

# --- installed again as a player installs, into the folder that kept the client: its pages
# (folder, components, finish) taken with Return, and its finish starting the launcher
start_window_manager "$work/openbox.log" || fail "no window manager"
setup_window() { xdotool search --name "^$name Setup" 2>/dev/null | head -1 | grep .; }
rm -f "$record"
KESTRUM_WV2_DOUBLE_LOG=$(winepath -w "$record") wine "$work/setup-1.exe" >/dev/null 2>&1 &
pids+=($!)
wait_for 30 setup_window >/dev/null || fail "the installer showed no window"
setup=$(setup_window)
pids+=("$(xdotool getwindowpid "$setup")")
xdotool windowactivate --sync "$setup" key Return  # the folder: Next
sleep 0.5
xdotool windowactivate --sync "$setup" key Return  # the components, no desktop shortcut: Install
wait_for 30 apps_value DisplayVersion >/dev/null || fail "the installer installed nothing"
finished() {  # Finish, "Run" ticked, once the finish page is there
  if [[ -n $(setup_window) ]]; then xdotool windowactivate --sync "$setup" key Return 2>/dev/null || true; fi
  sleep 0.5
  grep -q '"ICoreWebView2::Navigate"' "$record" 2>/dev/null
}
wait_for 60 finished || fail "the installer's finish started no launcher"
[[ -f $installed/data/game.pak && -z $(files_of "$work/desktop") ]] || fail "the install into the kept folder: $(files_of "$work")"
for p in /proc/[0-9]*; do  # the launcher the installer started, in the installed folder
  [[ $(readlink "$p/cwd" 2>/dev/null) == "$installed" ]] && kill "${p#/proc/}" 2>/dev/null || true
done
wait_for 30 test -z "$(xdotool search --name "^$name\$" 2>/dev/null)" || fail "the launcher did not end"
pass "installed with its pages into the folder that kept the client, the launcher started at the finish"
# The uninstaller's window and its question are both named "NAME Uninstall" (the window with a
# space after it).
uninstaller_windows() { xdotool search --name "^$name Uninstall" 2>/dev/null || true; }
other_window() { local w; w=$(uninstaller_windows | grep -vx "$1" | head -1); [[ -n $w ]] && echo "$w"; }
uninstall_as_player() {  # the installed uninstaller, Uninstall pressed and its question answered Yes
  wine "$installed/uninstall.exe" >/dev/null 2>&1 &
  pids+=($!)
  wait_for 30 other_window none >/dev/null || fail "the uninstaller showed no window"
  main=$(other_window none)
  # It runs from a copy of itself: that is the process to end if the test does not get it closed.
  pids+=("$(xdotool getwindowpid "$main")")
  xdotool windowactivate --sync "$main" key Return  # its confirmation page: Uninstall
  wait_for 30 other_window "$main" >/dev/null || fail "the uninstaller did not ask about the client"
  xdotool windowactivate --sync "$(other_window "$main")" key y
  wait_for 30 gone || fail "the uninstall did not finish"
  wait_for 30 test ! -e "$installed" || fail "with Yes the folder stayed: $(files_of "$installed")"
  [[ -z $(files_of "$work/programs") ]] || fail "the Start-menu shortcut stayed"
  wait_for 30 closed || fail "the uninstaller's window stayed"
}
closed() {  # Close, once it can be pressed
  xdotool windowactivate --sync "$main" key Return 2>/dev/null || true
  sleep 0.3
  [[ -z $(uninstaller_windows) ]]
}
uninstall_as_player
pass "the uninstaller asked, and with Yes removed the client with the folder"

# --- an older version over a newer one: the player is asked, and No keeps the newer; silently
# (a publisher's script) it goes ahead
wine "$work/setup-2.exe" /S >/dev/null 2>&1 || fail "installing 9.8.7 again ended with $?"
wine "$work/setup-1.exe" >/dev/null 2>&1 &
asked=$!
pids+=("$asked")
wait_for 30 setup_window >/dev/null || fail "the older installer showed nothing"
question=$(setup_window)
xdotool windowactivate --sync "$question" key n
status=0
wait "$asked" || status=$?
((status == 2)) || fail "the older installer answered No ended with $status"
[[ $(apps_value DisplayVersion) == 9.8.7 ]] || fail "answered No, the Apps entry says $(apps_value DisplayVersion)"
wine "$work/setup-1.exe" /S >/dev/null 2>&1 || fail "the silent older install ended with $?"
[[ $(apps_value DisplayVersion) == "$version" ]] || fail "the silent older install left $(apps_value DisplayVersion)"
pass "an older installer over a newer install asks first; No keeps the newer, silently it installs"

# --- the folder page says why it refuses a folder of other files, instead of greying Next
wine "$work/setup-1.exe" "/D=$(winepath -w "$work/foreign")" >/dev/null 2>&1 &
pids+=($!)
wait_for 30 setup_window >/dev/null || fail "the installer showed no window"
setup=$(setup_window)
pids+=("$(xdotool getwindowpid "$setup")")
xdotool windowactivate --sync "$setup" key Return  # the folder: Next
setup_windows() { (($(xdotool search --name "^$name Setup" 2>/dev/null | wc -l) >= 2)); }
wait_for 30 setup_windows || fail "Next on a folder of other files gave no reason"
kill "$(xdotool getwindowpid "$setup")" 2>/dev/null || true
wait_for 30 test -z "$(xdotool search --name "^$name Setup" 2>/dev/null)" || fail "the installer did not end"
[[ $(files_of "$work/foreign") == notes.txt ]] || fail "the installer wrote into a folder of other files: $(files_of "$work/foreign")"
wine "$installed/uninstall.exe" /S >/dev/null 2>&1 || fail "the uninstall ended with $?"
wait_for 60 gone || fail "the uninstall did not finish"
pass "Next on a folder of other files says why it is refused"

# --- another publisher's names, its client in a folder of its own: the installer takes the
# configuration's names, and Yes removes that folder, the launcher's storage and its log
python3 - "$config" "$work/other.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c.update(launcherName="Mistvale Online", launcherVersion="2.3.4", companyName="Mistvale Jocuri SRL",
         launcherExecutable="Mistvale.exe", appIdentifier="ro.mistvale.launcher", clientDirectory="client/files")
json.dump(c, open(sys.argv[2], "w"))
PY
mkdir -p "$work/other-build" "$work/v3"
printf 'PATCHER_CONFIG:FILEPATH=%s\nKESTRUM_WINDOW_ICON:FILEPATH=%s\n' "$work/other.json" \
  "$(sed -n 's/^KESTRUM_WINDOW_ICON:[A-Z]*=//p' "$build/CMakeCache.txt")" >"$work/other-build/CMakeCache.txt"
cp "$work/v1/$exe" "$work/v3/Mistvale.exe"
cp "$work/v1/swapling.exe" "$work/v3/"
"$root/scripts/make-installer" "$work/other-build" "$work/setup-3.exe" --dir "$work/v3" >/dev/null
name="Mistvale Online" app_id=ro.mistvale.launcher
apps_key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$app_id"
installed=$work/local/Programs/$name
wine "$work/setup-3.exe" /S >/dev/null 2>&1 || fail "the other publisher's install ended with $?"
[[ -f $installed/Mistvale.exe && -f "$work/programs/$name.lnk" ]] || fail "the other publisher's install: $(files_of "$work")"
for pair in "DisplayName=$name" "Publisher=Mistvale Jocuri SRL" "DisplayVersion=2.3.4"; do
  [[ $(apps_value "${pair%%=*}") == "${pair#*=}" ]] || fail "Apps entry ${pair%%=*}: $(apps_value "${pair%%=*}")"
done
mkdir -p "$installed/client/files/data" "$installed/.patcher"
echo "game" >"$installed/client/files/data/game.pak"
echo "log" >"$installed/patcher.log"
uninstall_as_player
pass "another publisher's names, and its client's own folder removed with Yes"
