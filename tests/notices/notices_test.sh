#!/usr/bin/env bash
# The third-party notices come from what the linker really took: a program's outside archive and
# header-only target are in them with their licences, an archive it links but takes nothing from is
# not, and an undeclared archive it takes code from, an undeclared target or an undeclared npm
# package in the page's assets stops the build (tests/notices/fixture).
# Usage: notices_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

outside="$work/outside"
mkdir -p "$outside"
for lib in kept unused secret; do
  echo "int ${lib}_function(void) { return 0; }" > "$outside/$lib.c"
  cc -c "$outside/$lib.c" -o "$outside/$lib.o"
  ar rcs "$outside/lib$lib.a" "$outside/$lib.o"
  echo "The $lib licence text." > "$outside/$lib-LICENSE"
done
echo "The headers licence text." > "$outside/headers-LICENSE"
echo "The font licence text." > "$outside/font-LICENSE"
echo "fonts/a.woff2 node_modules/@fonts/font/files/a.woff2" > "$outside/assets.txt"
echo "fonts/b.woff2 node_modules/@fonts/other/files/b.woff2" > "$outside/assets-undeclared.txt"

build() {  # name cmake-args... : configure and build, output in $work/name.log
  local name=$1; shift
  cmake -S "$source_dir/tests/notices/fixture" -B "$work/$name" -G Ninja -DKESTRUM_SOURCE="$source_dir" \
    -DOUTSIDE="$outside" "$@" >"$work/$name.log" 2>&1 && cmake --build "$work/$name" >>"$work/$name.log" 2>&1
}

build declared -DASSETS="$outside/assets.txt" || fail "the declared program does not build: $(cat "$work/declared.log")"
notices="$work/declared/NOTICES.txt"
for text in "Kept" "The kept licence text." "Headers" "The headers licence text." "Font" "The font licence text." \
  "the C library (used by program)"; do
  grep -qF "$text" "$notices" || fail "the notices lack \"$text\":"$'\n'"$(cat "$notices")"
done
! grep -q "Unused\|unused licence" "$notices" || fail "an archive nothing was taken from is in the notices"
pass "the notices name the archive, the header-only target and the font with their licences, not the unused archive"

# name expected-message cmake-args...
while IFS='|' read -r name message args; do
  # shellcheck disable=SC2086
  if build "$name" $args; then fail "$name: the build passed"; fi
  grep -qF "$message" "$work/$name.log" || fail "$name: no \"$message\" in:"$'\n'"$(cat "$work/$name.log")"
  pass "$name: $message"
done <<CASES
undeclared-archive|program links $outside/libsecret.a|-DASSETS=$outside/assets.txt -DUSE_SECRET=ON
undeclared-target|program links headers, which cmake/ThirdParty.cmake does not declare|-DASSETS=$outside/assets.txt -DHEADERS_UNDECLARED=ON
undeclared-package|the page embeds @fonts/other|-DASSETS=$outside/assets-undeclared.txt
CASES
