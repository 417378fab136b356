#!/usr/bin/env bash
# The Windows launcher on a machine without the WebView2 runtime (wine has none): it ends with a
# non-zero status and says why in its log, both when the loader is shipped beside it and when it
# is missing. The window is made before the web view, so it needs the display of the wine session
# (scripts/lib/wine.sh starts one).
# Usage: launcher_without_runtime_test.sh LAUNCHER_EXE   (needs WINEPREFIX with a wine server up)
set -euo pipefail
[[ -n ${DISPLAY:-} ]] || { echo "FAIL: no display for wine (run it through scripts/test-windows)" >&2; exit 1; }
launcher=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_case() {  # name, whether the loader is shipped, the expected end of the log
  local dir="$work/$1"
  mkdir -p "$dir"
  cp "$launcher" "$dir/"
  if [[ $2 == yes ]]; then cp "$(dirname "$launcher")/WebView2Loader.dll" "$dir/"; fi
  local status=0
  (cd "$dir" && wine "$(basename "$launcher")" >"$dir/out.txt" 2>&1) || status=$?
  ((status != 0)) || fail "$1: the launcher ended with 0"
  local last
  last=$(tail -1 "$dir/patcher.log" 2>/dev/null | sed -E 's/^[0-9]+ //')
  [[ $last == "[ERROR] failed to run the launcher: $3"* ]] || fail "$1: the log ends with: $last"
  echo "ok: $1: $last"
}

run_case "loader shipped" yes "the WebView2 runtime is not installed"
run_case "loader missing" no "cannot load WebView2Loader.dll"
