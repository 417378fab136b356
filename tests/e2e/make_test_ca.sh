#!/usr/bin/env bash
# A throw-away certificate authority and a server certificate for 127.0.0.1, for the HTTPS
# end-to-end run. Usage: make_test_ca.sh OUT_DIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -days 3650 -subj /CN=Kestrum-Test-CA 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
  -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
  -extfile ext.cnf 2>/dev/null
chmod 644 server.key server.pem ca.pem
