#!/usr/bin/env bash
# The Windows launcher's window under wine, checked as a player would see it, with a window manager
# running. Wine has no WebView2 runtime: the stand-in runtime (tests/win32/webview2) is registered
# as an installed one for the first part, with no page behind it. The window appears frameless,
# 960 x 520, centred, cut to the page's rounded corners and filled with its colour (the view is
# transparent until the page paints); a second start meanwhile hands over to the first and ends
# with 0, and closing the window through the window manager ends the launcher with 0. Without a
# runtime the launcher asks before any window whether to get one (answered No here: it ends non-zero
# and says why in the log), and without the shipped loader it reports that in a message box.
# A screenshot is kept in the working directory for a person to look at.
# Usage: launcher_window_test.sh LAUNCHER_EXE RUNTIME_DLL   (needs WINEPREFIX with a wine server up and DISPLAY)
set -euo pipefail
[[ -n ${DISPLAY:-} ]] || { echo "FAIL: no display for wine (run it through scripts/test-windows)" >&2; exit 1; }
launcher=$1
runtime_dll=$2
shots=$PWD
work=$(mktemp -d)
pids=()
source "$(dirname "${BASH_SOURCE[0]}")/window_manager.sh"
runtime_key='HKCU\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  stop_window_manager
  # Other tests in the prefix expect no runtime.
  wine reg delete "$runtime_key" /f >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The window manager decorates what asks for a frame: a frameless window is the launcher's own doing.
start_window_manager "$work/openbox.log" || true

wait_for() {  # seconds, command...: true once the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
}
launcher_windows() { xdotool search --name '^Kestrum$' 2>/dev/null || true; }
geometry() { xwininfo -id "$1" | awk -F: '/Absolute upper-left X/{x=$2} /Absolute upper-left Y/{y=$2} /Width/{w=$2} /Height/{h=$2} /Map State/{m=$2} END{gsub(/ /,"",m); print x+0, y+0, w+0, h+0, m}'; }
main_window() {  # the launcher's 960 x 520 window, shown
  local w
  for w in $(launcher_windows); do
    read -r _ _ width height state < <(geometry "$w")
    if ((width == 960 && height == 520)) && [[ $state == IsViewable ]]; then echo "$w"; return 0; fi
  done
  return 1
}
message_box() {  # named as the launcher, smaller than its window
  local w
  for w in $(launcher_windows); do
    read -r _ _ width _ state < <(geometry "$w")
    if ((width < 960)) && [[ $state == IsViewable ]]; then echo "$w"; return 0; fi
  done
  return 1
}
pixel() { convert "$1" -format "%[hex:p{$2,$3}]" info: | cut -c1-6 | tr 'A-F' 'a-f'; }

start_launcher() {  # dir, whether the loader is shipped
  mkdir -p "$1"
  cp "$launcher" "$1/"
  if [[ $2 == yes ]]; then cp "$(dirname "$launcher")/WebView2Loader.dll" "$1/"; fi
  (cd "$1" && exec wine "$(basename "$launcher")" >"$1/out.txt" 2>&1) &
  first=$!
  pids+=("$first")
}
ended() { ! kill -0 "$first" 2>/dev/null; }

answer_and_end() {  # dir, key, the expected end of the log
  # The player's answer, as keys on the box: wine's takes y for Yes, n for No, Return for its default.
  local box
  wait_for 60 message_box >/dev/null || fail "$1: no message box: $(cat "$1/out.txt")"
  box=$(message_box)
  xdotool windowactivate --sync "$box" key "$2"
  wait_for 30 ended || fail "$1: the launcher did not end when its message box was answered"
  local status=0
  wait "$first" || status=$?
  ((status != 0)) || fail "$1: the launcher ended with 0"
  local last
  last=$(tail -1 "$1/patcher.log" | sed -E 's/^[0-9]+ //')
  [[ $last == "[ERROR] failed to run the launcher: $3"* ]] || fail "$1: the log ends with: $last"
  echo "ok: $1: reported, ended with $status: $last"
}

read -r screen_w screen_h < <(xwininfo -root | awk -F: '/Width/{w=$2} /Height/{h=$2} END{print w+0, h+0}')

# --- a runtime installed: the window
runtime="$work/runtime/130.0.2849.0"
mkdir -p "$runtime/EBWebView/x64"
cp "$runtime_dll" "$runtime/EBWebView/x64/EmbeddedBrowserWebView.dll"
wine reg add "$runtime_key" /v EBWebView /t REG_SZ /d "$(winepath -w "$runtime")" /f >/dev/null 2>&1
dir="$work/shipped"
start_launcher "$dir" yes
wait_for 60 main_window >/dev/null || fail "no 960 x 520 window among: $(launcher_windows): $(cat "$dir/out.txt")"
win=$(main_window)
read -r x y w h state < <(geometry "$win")
((x == (screen_w - 960) / 2 && y == (screen_h - 520) / 2)) || fail "the window is at $x,$y on a ${screen_w}x${screen_h} screen, not centred"
shot="$shots/launcher-window.png"
import -window root "$shot"
echo "screenshot: $shot"
# The corner is cut away (the desktop shows), the panel's colour fills the rest.
[[ $(pixel "$shot" $((x + 1)) $((y + 1))) == 000000 ]] || fail "the window's corner is not cut: $(pixel "$shot" $((x + 1)) $((y + 1)))"
[[ $(pixel "$shot" $((x + 40)) $((y + 40))) == 1b100b ]] || fail "the window is not the page's colour: $(pixel "$shot" $((x + 40)) $((y + 40)))"
# No decoration: in the window manager's frame a decorated window sits below its title bar.
relative=$(xwininfo -id "$win" | awk -F: '/Relative upper-left/{printf "%d ", $2}')
[[ $relative == "0 0 " ]] || fail "the window has a frame (placed at $relative inside it)"

# A second start while the first runs: it hands over and ends with 0, and the first goes on.
# Whether the first comes forward cannot be seen here: wine 8 passes no focus or raise request of a
# program to the window manager.
status=0
(cd "$dir" && timeout 60 wine "$(basename "$launcher")" >"$dir/second.txt" 2>&1) || status=$?
((status == 0)) || fail "the second start ended with $status: $(cat "$dir/second.txt")"
kill -0 "$first" 2>/dev/null || fail "the first launcher ended at the second start"
echo "ok: a second start handed over and ended with 0"

# Closed by the window manager (Alt+F4), as a player may close any window.
xdotool windowactivate --sync "$win" key alt+F4
wait_for 30 ended || fail "the launcher did not end when its window was closed"
status=0
wait "$first" || status=$?
((status == 0)) || fail "the launcher closed by the window manager ended with $status"
[[ ! -e $dir/patcher.log ]] || ! grep -q "failed to run the launcher" "$dir/patcher.log" || fail "the launcher logged a failure: $(cat "$dir/patcher.log")"
echo "ok: closed through the window manager, ended with 0"
wine reg delete "$runtime_key" /f >/dev/null 2>&1

# --- no runtime: the launcher asks before any window, and No ends it
dir="$work/missing-runtime"
start_launcher "$dir" yes
wait_for 60 message_box >/dev/null || fail "$dir: no question: $(cat "$dir/out.txt")"
! main_window >/dev/null || fail "$dir: the window came before the question"
answer_and_end "$dir" n "the WebView2 runtime is not installed"

# --- the loader missing
dir="$work/missing-loader"
start_launcher "$dir" no
answer_and_end "$dir" Return "cannot load WebView2Loader.dll"
