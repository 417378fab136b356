#!/usr/bin/env bash
# The real page drives the real Windows launcher under wine, end to end: the launcher's web view is
# our WebView2 runtime, registered in the prefix as an installed one (where the shipped loader
# finds it on a player's machine), and its page runs in Linux's headless chromium through the
# relay (webview2_relay.mjs). windows_page_e2e.mjs plays the player; this script sets up what lies
# around it: a window manager (the close question's box takes the focus, and keys), the runtime's
# registration, and the desktop's URL handler (wine's winebrowser runs the programs its Browsers
# value names: a script here records what it is asked to open, so no browser starts). Every value
# changed in the prefix is put back at the end, and after a run that was killed, at the next start.
# Usage: windows_page_e2e.sh RUNTIME_DLL WORK_DIR [windows_page_e2e.mjs arguments]
#   (WINEPREFIX with a wine server up, and DISPLAY, as scripts/lib/wine.sh sets them)
set -euo pipefail
[[ -n ${DISPLAY:-} && -n ${WINEPREFIX:-} ]] || {
  echo "FAIL: no wine prefix or display (run it through scripts/test-windows)" >&2
  exit 1
}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
runtime_dll=$1 work=$2
shift 2

runtime_key='HKCU\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
browser_key='HKCU\Software\Wine\WineBrowser'
# The loader reads the runtime's version from its folder's name and skips one older than it needs.
version=130.0.2849.0
saved=$work.saved

source "$here/../win32/registry_journal.sh"
source "$here/../win32/window_manager.sh"
pids=()
cleanup() {
  local p dir
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_window_manager
  # What a run that was killed leaves: its launchers (one would hold the single-instance lock, and
  # the next start would hand over to it), each started in a directory of its own under WORK_DIR,
  # and its nginx, by its pid file.
  for p in /proc/[0-9]*; do
    dir=$(readlink "$p/cwd" 2>/dev/null) || continue
    [[ $dir == "$work"/* ]] && kill -9 "${p#/proc/}" 2>/dev/null || true
  done
  if [[ -f $work/nginx/nginx.pid ]]; then kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true; fi
  restore_values
}
cleanup
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"

start_window_manager "$work/openbox.log" || true

runtime=$work/runtime/$version
mkdir -p "$runtime/EBWebView/x64"
cp "$runtime_dll" "$runtime/EBWebView/x64/EmbeddedBrowserWebView.dll"
links=$work/opened-links.txt
cat >"$work/browser" <<SH
#!/bin/sh
# Stands in for the desktop's browser: records the address it was asked to open.
printf '%s\n' "\$*" >> '$links'
SH
chmod +x "$work/browser"
save_value "$runtime_key" EBWebView
save_value "$browser_key" Browsers
wine reg add "$runtime_key" /v EBWebView /t REG_SZ /d "$(winepath -w "$runtime")" /f >/dev/null 2>&1
wine reg add "$browser_key" /v Browsers /t REG_SZ /d "$work/browser" /f >/dev/null 2>&1

node "$here/windows_page_e2e.mjs" --work "$work" --links "$links" "$@"
