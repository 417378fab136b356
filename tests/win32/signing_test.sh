#!/usr/bin/env bash
# scripts/sign-windows as a publisher runs it on the installed launcher directory, with a
# certificate authority and a code-signing certificate made here: the launcher and swapling.exe
# verify once signed (PEM key, PKCS#12 with its password from the environment, or a key in a
# PKCS#11 token: SoftHSM's), an unsigned or altered program does not, nor one checked against
# another authority; an RFC 3161 time stamp from a local authority is in the signature; a key that
# cannot sign or a signature that does not verify leaves the file as it was; and Windows' own check
# (WinVerifyTrust, as wine answers it) trusts the signed programs and refuses the altered and
# unsigned ones; the signed launcher still starts its page through the stand-in WebView2 runtime
# (the main case of webview2/webview_test.py); patch-publish.exe warns when it publishes an unsigned
# launcher, and only then, and its verify-tree can require the launcher's valid signature.
# Usage: signing_test.sh SIGN_SCRIPT TRUST_CHECK_EXE LAUNCHER_EXE SWAPLING_EXE CONFIG PATCH_PUBLISH_EXE
#                        RUNTIME_DLL SETUP_EXE PAGE_DIR [LINUX_PATCH_PUBLISH]   (needs WINEPREFIX and DISPLAY)
set -euo pipefail
sign=$1 trust_check=$2 launcher=$3 swapling=$4 config=$5 publish_exe=$6 runtime=$7 setup=$8 page=$9 linux_publish=${10:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
tsa_pid=
trap '[[ -z $tsa_pid ]] || kill "$tsa_pid"; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }
win() { echo "Z:${1//\//\\}"; }
exe=$(basename "$launcher")
unset "${!KESTRUM_SIGN_@}"

# An authority, a publisher's code-signing certificate from it, and a second authority.
cd "$work"
source "$here/signing/authorities.sh"
make_test_authorities
openssl pkcs12 -export -inkey publisher.key -in publisher.pem -certfile ca.pem -passout pass:'tëst pass' \
  -out publisher.p12

verifies() { osslsigncode verify -CAfile "${2:-ca.pem}" -in "$1" >"$work/verify.log" 2>&1; }
fresh_dir() {  # dir: the launcher directory as installed, unsigned
  rm -rf "$1"; mkdir -p "$1"
  cp "$launcher" "$swapling" "$1/"
}

fresh_dir dir
cp dir/"$exe" unsigned.exe
"$sign" --cert publisher.pem --key publisher.key --ca ca.pem --config "$config" --name "Kestrum Test" \
  --url https://www.example.com/ dir >sign.log 2>&1 || fail "signing the directory: $(cat sign.log)"
for program in "$exe" swapling.exe; do
  verifies "dir/$program" || fail "$program does not verify: $(cat verify.log)"
  grep -q "Kestrum Test Publisher" verify.log || fail "$program: the signer is not named: $(cat verify.log)"
  [[ -x dir/$program ]] || fail "$program lost its mode"
done
[[ -z $(find dir -name '.*') ]] || fail "temporary files are left: $(find dir -name '.*')"
pass "the launcher and swapling.exe are signed in place and verify"

! verifies unsigned.exe || fail "an unsigned program verifies"
cp "dir/$exe" altered.exe
printf 'X' | dd of=altered.exe bs=1 seek=4096 conv=notrunc 2>/dev/null
! verifies altered.exe || fail "an altered program verifies"
! verifies "dir/$exe" other-ca.pem || fail "the launcher verifies against another authority"
pass "an unsigned program, an altered one and another authority do not verify"

cp unsigned.exe p12.exe
KESTRUM_SIGN_PASSWORD='tëst pass' KESTRUM_SIGN_PKCS12=publisher.p12 KESTRUM_SIGN_CA=ca.pem "$sign" p12.exe >sign.log 2>&1 \
  || fail "signing with PKCS#12: $(cat sign.log)"
verifies p12.exe || fail "the PKCS#12 signature does not verify: $(cat verify.log)"
pass "a PKCS#12 key with its password from the environment signs"

# The key and its certificate in a SoftHSM token of the test's own, the PIN from the environment.
export SOFTHSM2_CONF="$work/softhsm2.conf"
mkdir tokens
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/tokens" > "$SOFTHSM2_CONF"
module=/usr/lib/softhsm/libsofthsm2.so
softhsm2-util --init-token --free --label publisher --pin 2468 --so-pin 1357 >/dev/null
openssl pkcs8 -topk8 -nocrypt -in publisher.key -outform DER -out publisher.key.der
openssl x509 -in publisher.pem -outform DER -out publisher.der
for object in "publisher.key.der privkey" "publisher.der cert"; do
  read -r file type <<< "$object"
  pkcs11-tool --module "$module" --login --pin 2468 --token-label publisher --write-object "$file" --type "$type" \
    --id 01 --label signing >/dev/null
done
for certificate in "--cert publisher.pem" "--pkcs11-cert pkcs11:token=publisher;object=signing;type=cert"; do
  cp unsigned.exe token.exe
  # shellcheck disable=SC2086
  KESTRUM_SIGN_PASSWORD=2468 "$sign" --pkcs11-module "$module" --key "pkcs11:token=publisher;object=signing;type=private" \
    $certificate --ca ca.pem token.exe >sign.log 2>&1 || fail "signing with the token (${certificate%% *}): $(cat sign.log)"
  verifies token.exe || fail "the token's signature does not verify: $(cat verify.log)"
done
pass "a key in a PKCS#11 token signs, with its certificate from a file or from the token"

# A time-stamp authority of the same test authority, answering over HTTP on loopback.
openssl req -newkey rsa:2048 -nodes -subj "/CN=Kestrum Test Time Stamps" -keyout tsa.key -out tsa.csr 2>/dev/null
printf 'extendedKeyUsage=critical,timeStamping\nkeyUsage=critical,digitalSignature\n' > tsa.ext
openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 -extfile tsa.ext -out tsa.pem 2>/dev/null
echo 01 > tsa.serial
cat > tsa.cnf <<CONF
[ tsa ]
default_tsa = authority
[ authority ]
serial = $work/tsa.serial
signer_cert = $work/tsa.pem
signer_key = $work/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
ess_cert_id_alg = sha256
CONF
python3 "$here/signing/tsa.py" tsa.cnf tsa.port & tsa_pid=$!
for _ in $(seq 50); do [[ -s tsa.port ]] && break; sleep 0.1; done
cp unsigned.exe stamped.exe
"$sign" --cert publisher.pem --key publisher.key --ca ca.pem --timestamp "http://127.0.0.1:$(cat tsa.port)/" stamped.exe \
  >sign.log 2>&1 || fail "signing with a time stamp: $(cat sign.log)"
osslsigncode verify -CAfile ca.pem -TSA-CAfile ca.pem -in stamped.exe >verify.log 2>&1 || fail "stamped: $(cat verify.log)"
grep -q "Timestamp Server Signature verification: ok" verify.log || fail "the signature has no valid time stamp: $(cat verify.log)"
pass "the signature carries the authority's time stamp"

# Each refusal leaves the file as it was and nothing beside it.
while IFS='|' read -r what env args; do
  cp unsigned.exe refused.exe
  # shellcheck disable=SC2086
  if env $env "$sign" $args refused.exe >sign.log 2>&1; then fail "$what: signing passed"; fi
  cmp -s unsigned.exe refused.exe || fail "$what: the file changed"
  [[ -z $(find . -maxdepth 1 -name '.refused*') ]] || fail "$what: temporary files are left"
  pass "$what: refused ($(tail -1 sign.log))"
done <<CASES
a wrong PKCS#12 password|KESTRUM_SIGN_PASSWORD=wrong|--pkcs12 publisher.p12 --ca ca.pem
a signature that does not verify against the given authority|X=1|--cert publisher.pem --key publisher.key --ca other-ca.pem
a password on the command line|X=1|--pkcs12 publisher.p12 --pass secret
a key without its certificate|X=1|--key publisher.key
a wrong PIN of the token|KESTRUM_SIGN_PASSWORD=0000|--pkcs11-module $module --key pkcs11:token=publisher;object=signing;type=private --cert publisher.pem
CASES

# Windows' own answer: 0 trusted, TRUST_E_NOSIGNATURE for no signature, TRUST_E_BAD_DIGEST for an
# altered file. Wine does not ask for a trusted root, so the authority made here is enough.
answer() { wine "$trust_check" "$(win "$work/$1")" 2>/dev/null | tr -d '\r'; }
[[ $(answer "dir/$exe") == 0x00000000 ]] || fail "WinVerifyTrust answers $(answer "dir/$exe") for the signed launcher"
[[ $(answer dir/swapling.exe) == 0x00000000 ]] || fail "WinVerifyTrust answers $(answer dir/swapling.exe) for swapling.exe"
[[ $(answer altered.exe) == 0x80096010 ]] || fail "WinVerifyTrust answers $(answer altered.exe) for the altered launcher"
[[ $(answer unsigned.exe) == 0x800B0100 ]] || fail "WinVerifyTrust answers $(answer unsigned.exe) for the unsigned launcher"
pass "WinVerifyTrust trusts the signed programs and refuses the altered and the unsigned one"

# The signed launcher with the loader beside it, as installed, through its start-up to the page.
cp "$(dirname "$launcher")/WebView2Loader.dll" dir/
KESTRUM_WV2_TEST_CASES=main python3 "$here/webview2/webview_test.py" "$work/dir/$exe" "$runtime" "$setup" "$page" \
  "$config" >webview.log 2>&1 || fail "the signed launcher: $(cat webview.log)"
pass "the signed launcher starts its page through the stand-in runtime and closes with 0"

mkdir client
echo "data" > client/readme.txt
wine "$publish_exe" keygen --secret-key "$(win "$work/key")" >/dev/null 2>&1
for launcher_file in unsigned.exe "dir/$exe"; do
  rm -rf tree
  cp "$launcher_file" client-launcher.exe
  wine "$publish_exe" build --client "$(win "$work/client")" --out "$(win "$work/tree")" --secret-key "$(win "$work/key")" \
    --launcher "$(win "$work/client-launcher.exe")" --launcher-version 1.0.1 >/dev/null 2>publish.err \
    || fail "publishing $launcher_file: $(cat publish.err)"
  if [[ $launcher_file == unsigned.exe ]]; then
    grep -q "warning: the launcher .*client-launcher.exe has no Authenticode signature" publish.err \
      || fail "no warning for the unsigned launcher: $(cat publish.err)"
  else
    ! grep -q warning publish.err || fail "a warning for the signed launcher: $(cat publish.err)"
  fi
done
pass "patch-publish.exe warns of the unsigned launcher, not of the signed one"

# verify-tree --require-signature: the signed launcher's tree passes and names its signer; an
# unsigned, altered or foreign-signed launcher, or a tree without one, fails saying why. With the
# Linux tool too when the build names it: publishers check Windows trees there.
pub=$(wine "$publish_exe" keygen --secret-key "$(win "$work/tree-key")" 2>/dev/null | tr -d '\r\n')
publish_tree() {  # tree [launcher_file]
  local launcher_args=()
  if [[ -n ${2:-} ]]; then
    cp "$2" client-launcher.exe
    launcher_args=(--launcher "$(win "$work/client-launcher.exe")" --launcher-version 1.0.1)
  fi
  wine "$publish_exe" build --client "$(win "$work/client")" --out "$(win "$work/$1")" --secret-key "$(win "$work/tree-key")" \
    "${launcher_args[@]}" >/dev/null 2>&1 || fail "publishing $1"
}
publish_tree signed-tree "dir/$exe"
publish_tree unsigned-tree unsigned.exe
publish_tree altered-tree altered.exe
publish_tree bare-tree
tools=("wine $publish_exe")
if [[ -x $linux_publish ]]; then tools+=("$linux_publish"); fi
for tool in "${tools[@]}"; do
  path_of() { if [[ $tool == wine* ]]; then win "$work/$1"; else echo "$work/$1"; fi; }
  # shellcheck disable=SC2086
  $tool verify-tree --public-key "$pub" --require-signature --ca "$(path_of ca.pem)" "$(path_of signed-tree)" >verify-tree.out 2>&1 \
    || fail "$tool: the signed launcher's tree: $(cat verify-tree.out)"
  grep -q "launcher 1.0.1 signed by CN=Kestrum Test Publisher" verify-tree.out || fail "$tool: no signer named: $(cat verify-tree.out)"
  while IFS='|' read -r tree ca why; do
    # shellcheck disable=SC2086
    if $tool verify-tree --public-key "$pub" --require-signature --ca "$(path_of "$ca")" "$(path_of "$tree")" >verify-tree.out 2>&1; then
      fail "$tool: $tree passed"
    fi
    grep -q "$why" verify-tree.out || fail "$tool: $tree: not \"$why\": $(cat verify-tree.out)"
  done <<CASES
unsigned-tree|ca.pem|patcher/1.0.1/client-launcher.exe is not validly signed: it has no Authenticode signature
altered-tree|ca.pem|it was changed after it was signed
signed-tree|other-ca.pem|its signer CN=Kestrum Test Publisher is not trusted
bare-tree|ca.pem|the tree publishes no launcher
CASES
  # shellcheck disable=SC2086
  $tool verify-tree --public-key "$pub" "$(path_of unsigned-tree)" >/dev/null 2>&1 || fail "$tool: without --require-signature the unsigned tree fails"
  pass "$tool verify-tree --require-signature: the signed tree passes, unsigned, altered, foreign and missing launchers fail"
done
