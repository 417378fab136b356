#!/usr/bin/env bash
# A test publisher's Ed25519 signing key made with openssl, for a build whose patch-publish cannot
# run at build time (the Windows build's runs under wine only). Writes the secret key file as
# `patch-publish keygen` does (the 32-byte seed in hexadecimal) and prints the public key.
# Usage: make_test_key.sh SECRET_KEY_FILE
set -euo pipefail
key=$1
pem=$(openssl genpkey -algorithm ed25519)
# Both DER forms end with the key's 32 bytes: the seed, and the public key.
raw() { openssl pkey "$@" -outform DER <<<"$pem" | tail -c 32 | od -An -v -tx1 | tr -d ' \n'; }
(umask 077 && { raw; echo; } > "$key")
raw -pubout
echo
