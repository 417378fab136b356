#!/usr/bin/env bash
# The Windows launcher's window under wine, which has no WebView2 runtime, so the page itself never
# shows here. What can be seen is checked as a player would see it, with a window manager running:
# the window appears frameless, 960 x 520, centred, cut to the page's rounded corners and filled
# with its colour; the missing runtime is reported in a message box over it and in the log, and
# the launcher ends non-zero once the box is dismissed; a second start meanwhile hands over to the
# first and ends with 0. Without the shipped loader the same
# report names the loader. A screenshot is kept in the working directory for a person to look at.
# Usage: launcher_window_test.sh LAUNCHER_EXE   (needs WINEPREFIX with a wine server up and DISPLAY)
set -euo pipefail
[[ -n ${DISPLAY:-} ]] || { echo "FAIL: no display for wine (run it through scripts/test-windows)" >&2; exit 1; }
launcher=$1
shots=$PWD
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The window manager decorates what asks for a frame: a frameless window is the launcher's own doing.
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
fi

wait_for() {  # seconds, command...: true once the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
}
logged() { grep -q "failed to run the launcher" "$1/patcher.log" 2>/dev/null; }
launcher_windows() { xdotool search --name '^Kestrum$' 2>/dev/null || true; }
geometry() { xwininfo -id "$1" | awk -F: '/Absolute upper-left X/{x=$2} /Absolute upper-left Y/{y=$2} /Width/{w=$2} /Height/{h=$2} /Map State/{m=$2} END{gsub(/ /,"",m); print x+0, y+0, w+0, h+0, m}'; }
main_window() {  # the launcher's 960 x 520 window, mapped or not
  local w
  for w in $(launcher_windows); do
    read -r _ _ width height _ < <(geometry "$w")
    if ((width == 960 && height == 520)); then echo "$w"; return 0; fi
  done
  return 1
}
two_windows() { (($(launcher_windows | wc -l) >= 2)); }
pixel() { convert "$1" -format "%[hex:p{$2,$3}]" info: | cut -c1-6 | tr 'A-F' 'a-f'; }

start_launcher() {  # dir, whether the loader is shipped
  mkdir -p "$1"
  cp "$launcher" "$1/"
  if [[ $2 == yes ]]; then cp "$(dirname "$launcher")/WebView2Loader.dll" "$1/"; fi
  (cd "$1" && exec wine "$(basename "$launcher")" >"$1/out.txt" 2>&1) &
  first=$!
  pids+=("$first")
  wait_for 60 logged "$1" || fail "$1: nothing logged: $(cat "$1/out.txt")"
  wait_for 20 two_windows || fail "$1: no window and message box"
}

dismiss_and_end() {  # dir, the expected end of the log
  # The player's answer to the message box: Return on it.
  local box
  for box in $(launcher_windows); do
    read -r _ _ width _ _ < <(geometry "$box")
    ((width == 960)) || break
  done
  xdotool windowactivate --sync "$box" key Return
  ended() { ! kill -0 "$first" 2>/dev/null; }
  wait_for 30 ended || fail "$1: the launcher did not end when its message box was answered"
  local status=0
  wait "$first" || status=$?
  ((status != 0)) || fail "$1: the launcher ended with 0"
  local last
  last=$(tail -1 "$1/patcher.log" | sed -E 's/^[0-9]+ //')
  [[ $last == "[ERROR] failed to run the launcher: $2"* ]] || fail "$1: the log ends with: $last"
  echo "ok: $1: reported, ended with $status: $last"
}

read -r screen_w screen_h < <(xwininfo -root | awk -F: '/Width/{w=$2} /Height/{h=$2} END{print w+0, h+0}')

# --- the loader shipped: the runtime is missing
dir="$work/shipped"
start_launcher "$dir" yes
win=$(main_window) || fail "no 960 x 520 window among: $(launcher_windows)"
read -r x y w h state < <(geometry "$win")
[[ $state == IsViewable ]] || fail "the window is not shown ($state)"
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
# program to the window manager, and keeps a window disabled by its message box from being
# minimised, so neither an activation nor a restore shows under wine.
status=0
(cd "$dir" && timeout 60 wine "$(basename "$launcher")" >"$dir/second.txt" 2>&1) || status=$?
((status == 0)) || fail "the second start ended with $status: $(cat "$dir/second.txt")"
kill -0 "$first" 2>/dev/null || fail "the first launcher ended at the second start"
(($(grep -c "failed to run the launcher" "$dir/patcher.log") == 1)) || fail "the second start ran a launcher of its own"
echo "ok: a second start handed over and ended with 0"
dismiss_and_end "$dir" "the WebView2 runtime is not installed"

# --- the loader missing
dir="$work/missing"
start_launcher "$dir" no
dismiss_and_end "$dir" "cannot load WebView2Loader.dll"
