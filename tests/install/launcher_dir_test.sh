#!/usr/bin/env bash
# `cmake --install` makes the launcher directory a publisher ships: the launcher and swapling.exe
# side by side, a valid desktop entry naming them where they are installed, the icon in the usual
# sizes, the licence and the third-party notices, and nothing else; patch-publish publishes that launcher as a self-update.
# Usage: launcher_dir_test.sh BUILD_DIR LAUNCHER_FILE_NAME PATCH_PUBLISH
set -euo pipefail
build=$1 exe=$2 publish=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }
entry_value() { sed -n "s/^$1=//p" "$2"; }

# A directory name with a space and a dollar sign, which the entry's Exec must quote and escape.
prefix="$work/Kestrum \$Games"
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
# The entry's id is the configuration's appIdentifier (the default's is ro.kestrum.launcher).
id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["appIdentifier"])' \
  "$(sed -n 's/^PATCHER_CONFIG:[A-Z]*=//p' "$build/CMakeCache.txt")")
expected=("$exe" swapling.exe "$id.desktop" "icons/hicolor/scalable/apps/$id.svg" LICENSE THIRD-PARTY-NOTICES.txt)
for size in 16 32 48 64 128 256; do expected+=("icons/hicolor/${size}x$size/apps/$id.png"); done
have=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[[ $have == "$want" ]] || fail "installed files differ:"$'\n'"$have"$'\n'"expected:"$'\n'"$want"
[[ -x $prefix/$exe && -x $prefix/swapling.exe ]] || fail "the programs are not executable"
for size in 16 32 48 64 128 256; do
  got=$(identify -format '%wx%h' "$prefix/icons/hicolor/${size}x$size/apps/$id.png")
  [[ $got == "${size}x$size" ]] || fail "the ${size}px icon is $got"
done
pass "the launcher, swapling.exe, the desktop entry, the icon in six sizes, the licence and the notices, nothing else"

grep -q "Apache License" "$prefix/LICENSE" && grep -q "Version 2.0" "$prefix/LICENSE" || fail "LICENSE is not the Apache licence"
for library in curl OpenSSL libsodium RapidJSON CLI11 "Cinzel (font)" "Fira Sans (font)" "GTK 3, WebKitGTK"; do
  grep -qF -- "$library" "$prefix/THIRD-PARTY-NOTICES.txt" || fail "THIRD-PARTY-NOTICES.txt does not name $library"
done
grep -qF "SIL OPEN FONT LICENSE" "$prefix/THIRD-PARTY-NOTICES.txt" || fail "THIRD-PARTY-NOTICES.txt lacks the fonts' licence"
pass "LICENSE and THIRD-PARTY-NOTICES.txt name every library of the programs"

entry="$prefix/$id.desktop"
desktop-file-validate "$entry" || fail "the desktop entry is not valid"
[[ $(entry_value Name "$entry") == Kestrum ]] || fail "Name is $(entry_value Name "$entry")"
[[ $(entry_value Exec "$entry") == "\"$work/Kestrum \\\\\$Games/$exe\"" ]] || fail "Exec is $(entry_value Exec "$entry")"
[[ $(entry_value Path "$entry") == "$prefix" ]] || fail "Path is $(entry_value Path "$entry")"
[[ -f $(entry_value Icon "$entry") ]] || fail "Icon $(entry_value Icon "$entry") does not exist"
pass "the desktop entry is valid and names the installed launcher, its directory and its icon"

# Staged for packaging: the files go under DESTDIR, the entry names the final place.
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/kestrum >/dev/null
[[ -x $work/stage/opt/kestrum/$exe ]] || fail "DESTDIR: the launcher is not staged"
[[ $(entry_value Exec "$work/stage/opt/kestrum/$id.desktop") == "\"/opt/kestrum/$exe\"" ]] \
  || fail "DESTDIR: Exec is $(entry_value Exec "$work/stage/opt/kestrum/$id.desktop")"
pass "with DESTDIR the entry names the directory's final place"

mkdir -p "$work/client"
echo "data" > "$work/client/readme.txt"
"$publish" keygen --secret-key "$work/key" > "$work/pub"
"$publish" build --client "$work/client" --out "$work/tree" --secret-key "$work/key" \
  --launcher "$prefix/$exe" --launcher-version 1.0.1 >/dev/null
"$publish" verify-tree --public-key "$(cat "$work/pub")" "$work/tree" >/dev/null || fail "the tree does not verify"
cmp -s "$prefix/$exe" "$work/tree/patcher/1.0.1/$exe" || fail "the published launcher differs from the installed one"
grep -q "\"$(sha256sum "$prefix/$exe" | cut -d' ' -f1)\"" "$work/tree/patcher.json" \
  || fail "patcher.json does not carry the installed launcher's digest"
pass "patch-publish publishes the installed launcher as a self-update"
