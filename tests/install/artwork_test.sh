#!/usr/bin/env bash
# A publisher's artwork folder (KESTRUM_ARTWORK) replaces the page's images and the icons file for
# file, through the build's own CMake modules in a project of their own: the embedded page takes the
# publisher's logo and background, the icons follow; a name that replaces nothing, a file of another
# kind and an icon of the wrong size stop the configuration naming the file.
# Usage: artwork_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(artwork NONE)
set(KESTRUM_WINDOW_ICON "$src/icons/icon.ico")
set(KESTRUM_DESKTOP_ICONS "$src/icons")
include("$src/cmake/Artwork.cmake")
include("$src/cmake/EmbedPage.cmake")
kestrum_artwork("\${KESTRUM_ARTWORK}" "$src/page/assets.txt" "$src")
kestrum_embed_page(page "$src/page/assets.txt" "$src" "$src/page/csp.txt" "\${artwork_window_icon}" OVERRIDES \${artwork_page})
file(WRITE "\${CMAKE_BINARY_DIR}/icons.txt" "\${artwork_window_icon}\n\${artwork_desktop_svg}\n\${artwork_desktop_png_32}\n")
CMAKE
# Assets of the page are fetched by scripts/setup; the test needs only the images and the list.
configure() {  # artwork_dir -> the configure's output in $work/out
  rm -rf "$work/b"
  cmake -S "$work/project" -B "$work/b" -DKESTRUM_ARTWORK="$1" >"$work/out" 2>&1
}
png() {  # file size
  python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
n = int(sys.argv[2])
chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
raw = b"".join(b"\0" + b"\x80\x20\x20" * n for _ in range(n))
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 2, 0, 0, 0))
                              + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
PY
}

art=$work/mistvale
mkdir -p "$art/img" "$art/png"
printf '<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><circle r="3"/></svg>\n' >"$art/img/logo.svg"
cp "$art/img/logo.svg" "$art/icon.svg"
printf '\xff\xd8\xff\xe0mistvale background' >"$art/img/background.jpg"
printf '\x00\x00\x01\x00mistvale icon' >"$art/icon.ico"
png "$art/png/icon-32.png" 32
if ! configure "$art"; then fail "the publisher's artwork was refused: $(cat "$work/out")"; fi
generated=$work/b/embedded_page.cpp
for f in img/logo.svg img/background.jpg; do
  grep -qF "$art/$f" "$generated" || fail "the page does not embed the publisher's $f"
done
grep -qF "$src/page/img/gear.svg" "$generated" || fail "an image the publisher left is not the launcher's own"
[[ $(cat "$work/b/icons.txt") == "$art/icon.ico"$'\n'"$art/icon.svg"$'\n'"$art/png/icon-32.png" ]] \
  || fail "the icons are $(cat "$work/b/icons.txt")"
configure "" || fail "no artwork: $(cat "$work/out")"
grep -qF "$src/page/img/logo.svg" "$generated" || fail "without artwork the page does not embed its own logo"
pass "the publisher's logo, background and icons replace the launcher's; without a folder nothing changes"

refused() {  # what message: the folder as the commands before left it
  if configure "$art"; then fail "$1: the configuration passed"; fi
  # CMake folds its messages: compare with the lines joined.
  tr -s ' \n' '  ' <"$work/out" | grep -qF "$2" || fail "$1: not \"$2\": $(cat "$work/out")"
  pass "$1: refused"
  rm -rf "$art" && mkdir -p "$art/img" "$art/png"
}
rm -rf "$art" && mkdir -p "$art/img" "$art/png"
printf '<svg>' >"$art/img/banner.svg"
refused "a name that replaces nothing" "artwork $art/img/banner.svg replaces nothing"
png "$art/img/background.jpg" 16
refused "a PNG named background.jpg" "artwork $art/img/background.jpg is a png file, but the file it replaces is jpeg"
printf 'GIF89a' >"$art/img/logo.svg"
refused "a logo that is not SVG" "artwork $art/img/logo.svg is a gif file, but the file it replaces is svg"
png "$art/png/icon-64.png" 48
refused "an icon of the wrong size" "artwork $art/png/icon-64.png is 48x48 pixels, not 64x64"
png "$art/png/icon-20.png" 20
refused "an icon size the theme does not use" "artwork $art/png/icon-20.png replaces nothing"
