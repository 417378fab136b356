#!/usr/bin/env bash
# scripts/sign-windows as a publisher runs it on the installed launcher directory, with a
# certificate authority and a code-signing certificate made here: the launcher and swapling.exe
# verify once signed (PEM key, or PKCS#12 with its password from the environment), an unsigned or
# altered program does not, nor one checked against another authority; a key that cannot sign or a
# signature that does not verify leaves the file as it was; and Windows' own check (WinVerifyTrust,
# as wine answers it) trusts the signed programs and refuses the altered and unsigned ones.
# Usage: signing_test.sh SIGN_SCRIPT TRUST_CHECK_EXE LAUNCHER_EXE SWAPLING_EXE CONFIG   (needs WINEPREFIX)
set -euo pipefail
sign=$1 trust_check=$2 launcher=$3 swapling=$4 config=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }
win() { echo "Z:${1//\//\\}"; }
exe=$(basename "$launcher")
unset "${!KESTRUM_SIGN_@}"

# An authority, a publisher's code-signing certificate from it, and a second authority.
cd "$work"
authority() {  # name
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=$1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$1.key" -out "$1.pem" 2>/dev/null
}
authority ca
authority other-ca
openssl req -newkey rsa:2048 -nodes -subj "/CN=Kestrum Test Publisher" -keyout publisher.key -out publisher.csr 2>/dev/null
printf 'extendedKeyUsage=codeSigning\nkeyUsage=critical,digitalSignature\n' > code-signing.ext
openssl x509 -req -in publisher.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
  -extfile code-signing.ext -out publisher.pem 2>/dev/null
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
CASES

# Windows' own answer: 0 trusted, TRUST_E_NOSIGNATURE for no signature, TRUST_E_BAD_DIGEST for an
# altered file. Wine does not ask for a trusted root, so the authority made here is enough.
answer() { wine "$trust_check" "$(win "$work/$1")" 2>/dev/null | tr -d '\r'; }
[[ $(answer "dir/$exe") == 0x00000000 ]] || fail "WinVerifyTrust answers $(answer "dir/$exe") for the signed launcher"
[[ $(answer dir/swapling.exe) == 0x00000000 ]] || fail "WinVerifyTrust answers $(answer dir/swapling.exe) for swapling.exe"
[[ $(answer altered.exe) == 0x80096010 ]] || fail "WinVerifyTrust answers $(answer altered.exe) for the altered launcher"
[[ $(answer unsigned.exe) == 0x800B0100 ]] || fail "WinVerifyTrust answers $(answer unsigned.exe) for the unsigned launcher"
pass "WinVerifyTrust trusts the signed programs and refuses the altered and the unsigned one"
