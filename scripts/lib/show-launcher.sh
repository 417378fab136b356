#!/usr/bin/env bash
# Runs an installed launcher directory against a patch server and shows what a player sees: on the
# current display (the player presses play, or the countdown does), or, with --headless, on a
# virtual display of its own that this script fills with a window manager and a compositor, where
# it presses play itself. Screenshots of the downloading and ready states, and of the stand-in game
# saying it started, go into SHOTS (best effort on a real display, where the user may move the
# window or play early).
# Usage: show-launcher.sh [--headless] LAUNCHER_DIR SHOTS NGINX_ACCESS_LOG
# The launcher must patch the client directory "client" of LAUNCHER_DIR and start the game through
# wine (the stand-in game stands in for it).
set -euo pipefail
headless=no
if [[ $1 == --headless ]]; then headless=yes; shift; fi
dir=$1 shots=$2 access_log=$3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exe=$(find "$dir" -maxdepth 1 -type f -name '*.exe' ! -name swapling.exe | head -1)
mkdir -p "$shots"
helpers=()
launcher=""
cleanup() {
  if [[ -n $launcher ]] && kill -0 "$launcher" 2>/dev/null; then kill "$launcher"; fi
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# wait_until SECONDS COMMAND...: polls COMMAND every 0.2 s; fails after SECONDS.
wait_until() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
launcher_window() { xdotool search --onlyvisible --pid "$launcher" --name '^Kestrum$' 2>/dev/null | head -1 || true; }
has_window() { [[ -n $(launcher_window) ]]; }
downloading() { tail -n "+$((mark + 1))" "$access_log" | grep -q ' /live/files/'; }
patched() { grep -q "Patch completed successfully" "$dir/patcher.log" 2>/dev/null; }
game_started() { [[ -s $dir/client/stand-in-game.log ]]; }
launcher_gone() { ! kill -0 "$launcher" 2>/dev/null; }

# shoot NAME: the launcher's window with a margin of desktop around it (the whole screen when the
# window is gone).
shoot() {
  local wid geometry=""
  wid=$(launcher_window)
  if [[ -n $wid ]]; then
    local x y
    x=$(xwininfo -id "$wid" | sed -n 's/.*Absolute upper-left X: *//p')
    y=$(xwininfo -id "$wid" | sed -n 's/.*Absolute upper-left Y: *//p')
    geometry="1000x560+$((x > 20 ? x - 20 : 0))+$((y > 20 ? y - 20 : 0))"
  fi
  if import -window root ${geometry:+-crop "$geometry"} "$shots/$1.png" 2>/dev/null; then
    echo "   screenshot: $shots/$1.png"
  else
    echo "   (no screenshot: this display cannot be captured)"
  fi
}

if [[ $headless == yes ]]; then
  openbox >/dev/null 2>&1 & helpers+=($!)
  sleep 0.5
  xcompmgr >/dev/null 2>&1 & helpers+=($!)   # the window's transparent corners need a compositor
fi

mark=$(wc -l < "$access_log")
# The stand-in game: a small window saying that it started, for 20 seconds.
PATH="$here/stand-in-game:$PATH" STAND_IN_GAME_WINDOW=20 "$exe" >/dev/null 2>&1 &
launcher=$!
wait_until 60 has_window || { echo "the launcher's window did not appear" >&2; exit 1; }
echo "   the launcher's window is open; it patches the client"
if wait_until 60 downloading; then
  sleep 2
  patched || shoot 1-downloading
fi
wait_until 300 patched || { echo "the launcher did not finish patching; see $dir/patcher.log" >&2; exit 1; }
sleep 1.5
launcher_gone || shoot 2-ready
if [[ $headless == yes ]]; then
  # The start button, at the page's lower right.
  wid=$(launcher_window)
  x=$(xwininfo -id "$wid" | sed -n 's/.*Absolute upper-left X: *//p')
  y=$(xwininfo -id "$wid" | sed -n 's/.*Absolute upper-left Y: *//p')
  echo "   pressing PLAY"
  xdotool mousemove $((x + 823)) $((y + 458)) sleep 0.2 click 1
else
  echo "   press PLAY in the launcher's window (or let the countdown start the game)"
fi
wait_until 120 game_started || { echo "the game was not started" >&2; exit 1; }
sleep 1.5
shoot 3-game-started
wait_until 30 launcher_gone || echo "   the launcher is still open"
echo "   the stand-in game says:"
sed 's/^/     /' "$dir/client/stand-in-game.log"
