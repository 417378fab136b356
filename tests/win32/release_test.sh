#!/usr/bin/env bash
# scripts/release-windows as a publisher runs it on the Windows build, with a certificate authority
# and a code-signing certificate made here: the zip, and the directory kept beside it, hold exactly
# the installed directory (the launcher, swapling.exe, the WebView2 loader, the licence, the
# notices, and the bootstrapper when given), its programs and the installer verify against the
# authority and not against another;
# without a key nothing is made; --unsigned makes an unsigned release and says so.
# Usage: release_test.sh RELEASE_SCRIPT BUILD_DIR
set -euo pipefail
release=$1 build=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }
unset "${!KESTRUM_SIGN_@}"
exe=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["launcherExecutable"])' \
  "$(sed -n 's/^PATCHER_CONFIG:[A-Z]*=//p' "$build/CMakeCache.txt")")

cd "$work"
source "$here/signing/authorities.sh"
make_test_authorities
# Any file of that name stands for Microsoft's bootstrapper here: it is shipped, not run.
mkdir bootstrapper && printf 'MZ' > bootstrapper/MicrosoftEdgeWebview2Setup.exe

if "$release" "$build" "$work/refused" >refused.log 2>&1; then fail "a release without a key was made"; fi
grep -q "no signing key" refused.log || fail "no reason given for the refusal: $(cat refused.log)"
[[ ! -e refused ]] || fail "the refused release left $(ls refused)"
pass "without a key nothing is made, and the refusal says why"

KESTRUM_SIGN_CERT=publisher.pem KESTRUM_SIGN_KEY=publisher.key KESTRUM_SIGN_CA=ca.pem \
  "$release" "$build" "$work/out" --bootstrapper bootstrapper/MicrosoftEdgeWebview2Setup.exe >release.log 2>&1 \
  || fail "the release: $(cat release.log)"
zip=$(find out -name '*-windows-x64.zip') setup=$(find out -name '*-windows-x64-setup.exe')
[[ -f $zip && -f $setup ]] || fail "the release made $(ls out)"
package=$(basename "$zip" .zip)
have=$(unzip -Z1 "$zip" | LC_ALL=C sort)
want=$(printf "$package/%s\n" "$exe" swapling.exe WebView2Loader.dll LICENSE THIRD-PARTY-NOTICES.txt \
  MicrosoftEdgeWebview2Setup.exe | LC_ALL=C sort)
[[ $have == "$want" ]] || fail "the zip holds:"$'\n'"$have"$'\n'"expected:"$'\n'"$want"
mkdir unzipped && (cd unzipped && unzip -q "../$zip")
grep -q "Apache License" "unzipped/$package/LICENSE" || fail "the zip's LICENSE is not the licence"
for f in "unzipped/$package/$exe" "unzipped/$package/swapling.exe" "$setup"; do
  osslsigncode verify -CAfile ca.pem -in "$f" >verify.log 2>&1 || fail "$f does not verify: $(cat verify.log)"
  grep -q "Kestrum Test Publisher" verify.log || fail "$f: the signer is not named"
  ! osslsigncode verify -CAfile other-ca.pem -in "$f" >/dev/null 2>&1 || fail "$f verifies against another authority"
done
diff -r "out/$package" "unzipped/$package" >/dev/null || fail "the directory kept beside the zip is not the zip's"
pass "the zip holds the signed directory with the licence and notices; its programs and the installer verify"

"$release" "$build" "$work/unsigned" --unsigned >unsigned.log 2>&1 || fail "the unsigned release: $(cat unsigned.log)"
grep -q "warning: nothing is signed" unsigned.log || fail "the unsigned release does not say so: $(cat unsigned.log)"
unzip -q -d unsigned/x unsigned/*.zip
! osslsigncode verify -in "unsigned/x/$package/$exe" >/dev/null 2>&1 || fail "the unsigned release's launcher is signed"
pass "--unsigned makes an unsigned release and warns"
