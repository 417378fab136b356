#!/usr/bin/env bash
# Without a display the launcher cannot start: it says so and ends with a failure status.
# Usage: no_display_test.sh LAUNCHER
set -uo pipefail
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
out="$(env -u DISPLAY -u WAYLAND_DISPLAY PATCHER_GAME_DIR="$dir" "$1" 2>&1)"
code=$?
[[ $code -ne 0 ]] || { echo "FAIL: exit status 0"; exit 1; }
[[ "$out" == "failed to run the launcher: cannot open the display" ]] || { echo "FAIL: said: $out"; exit 1; }
grep -q '\[ERROR\] failed to run the launcher: cannot open the display$' "$dir/patcher.log" || { echo "FAIL: not logged"; exit 1; }
echo "ok: exit $code, said and logged: $out"
