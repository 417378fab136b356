#!/usr/bin/env bash
# What a publisher ships on Windows: `cmake --install --strip` makes the launcher directory (the
# launcher under its configured name, swapling.exe and the WebView2 loader, stripped, the licence and
# the third-party notices, nothing else), `cpack` zips that directory, and patch-publish.exe
# publishes the installed launcher as a self-update exactly as on Linux.
# Usage: publisher_dir_test.sh BUILD_DIR LAUNCHER_FILE_NAME PATCH_PUBLISH_EXE   (needs WINEPREFIX)
set -euo pipefail
build=$1 exe=$2 publish_exe=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }
win() { echo "Z:${1//\//\\}"; }  # a Unix path as the Windows programs see it under wine
# Stripping stamps a program with the time unless told which: the zip and the directory agree.
export SOURCE_DATE_EPOCH=1700000000

prefix="$work/Kestrum Games"
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
have=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
want=$(printf '%s\n' "$exe" swapling.exe WebView2Loader.dll LICENSE THIRD-PARTY-NOTICES.txt | sort)
[[ $have == "$want" ]] || fail "installed files differ:"$'\n'"$have"$'\n'"expected:"$'\n'"$want"
for program in "$exe" swapling.exe; do
  ! x86_64-w64-mingw32-objdump -h "$prefix/$program" | grep -q '\.debug_' || fail "$program is not stripped"
done
pass "the launcher, swapling.exe and the loader, stripped, the licence and the notices, nothing else"

grep -q "Apache License" "$prefix/LICENSE" && grep -q "Version 2.0" "$prefix/LICENSE" || fail "LICENSE is not the Apache licence"
for library in curl OpenSSL libsodium nghttp2 zlib RapidJSON CLI11 "Microsoft WebView2" "Cinzel (font)" "Fira Sans (font)" \
  "mingw-w64 runtime and winpthreads" "GCC runtime"; do
  grep -qF -- "- $library" "$prefix/THIRD-PARTY-NOTICES.txt" || fail "THIRD-PARTY-NOTICES.txt does not name $library"
done
grep -qF "SIL OPEN FONT LICENSE" "$prefix/THIRD-PARTY-NOTICES.txt" && grep -qF "Redistribution and use in source and binary forms" \
  "$prefix/THIRD-PARTY-NOTICES.txt" || fail "THIRD-PARTY-NOTICES.txt lacks the licence texts"
pass "LICENSE and THIRD-PARTY-NOTICES.txt name every library of the programs with its text"

cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null
zip=$(find "$work/package" -maxdepth 1 -name '*-windows-x64.zip')
[[ -n $zip ]] || fail "cpack made no zip"
folder=$(basename "$zip" .zip)
mkdir "$work/unzipped"
unzip -q "$zip" -d "$work/unzipped"
for f in "$exe" swapling.exe WebView2Loader.dll LICENSE THIRD-PARTY-NOTICES.txt; do
  cmp -s "$prefix/$f" "$work/unzipped/$folder/$f" || fail "the zip's $f differs from the installed one"
done
(($(find "$work/unzipped" -type f | wc -l) == 5)) || fail "the zip holds more: $(find "$work/unzipped" -type f)"
pass "$(basename "$zip") holds the installed directory in $folder/"

mkdir -p "$work/client"
echo "data" > "$work/client/readme.txt"
wine "$publish_exe" keygen --secret-key "$(win "$work/key")" > "$work/pub" 2>"$work/err" || fail "keygen: $(cat "$work/err")"
wine "$publish_exe" build --client "$(win "$work/client")" --out "$(win "$work/tree")" --secret-key "$(win "$work/key")" \
  --launcher "$(win "$prefix/$exe")" --launcher-version 1.0.1 >/dev/null 2>"$work/err" || fail "build: $(cat "$work/err")"
wine "$publish_exe" verify-tree --public-key "$(tr -d '\r\n' < "$work/pub")" "$(win "$work/tree")" >/dev/null 2>"$work/err" \
  || fail "the tree does not verify: $(cat "$work/err")"
cmp -s "$prefix/$exe" "$work/tree/patcher/1.0.1/$exe" || fail "the published launcher differs from the installed one"
grep -q "\"$(sha256sum "$prefix/$exe" | cut -d' ' -f1)\"" "$work/tree/patcher.json" \
  || fail "patcher.json does not carry the installed launcher's digest"
pass "patch-publish.exe publishes the installed launcher as a self-update"
