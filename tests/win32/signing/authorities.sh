# The signing tests' certificates, made in the current folder: an authority (ca.pem, ca.key), a
# publisher's code-signing certificate from it (publisher.pem, publisher.key, subject
# "Kestrum Test Publisher"), and a second authority that trusts nothing of ours (other-ca.pem).
# Source this file; it defines functions only.
test_authority() {  # name
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=$1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$1.key" -out "$1.pem" 2>/dev/null
}
make_test_authorities() {
  test_authority ca
  test_authority other-ca
  openssl req -newkey rsa:2048 -nodes -subj "/CN=Kestrum Test Publisher" -keyout publisher.key -out publisher.csr 2>/dev/null
  printf 'extendedKeyUsage=codeSigning\nkeyUsage=critical,digitalSignature\n' > code-signing.ext
  openssl x509 -req -in publisher.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
    -extfile code-signing.ext -out publisher.pem 2>/dev/null
}
