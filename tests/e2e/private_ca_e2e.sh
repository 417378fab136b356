#!/usr/bin/env bash
# The publisher's HTTPS road end to end: an authority of the publisher's own (made here, at test
# time), nginx started as shipped in deploy/nginx (its whole configuration, with only the port
# changed, its paths under a scratch prefix) with a certificate from that authority, and a
# patch-client built with the authority as its root set (-DKESTRUM_CA_BUNDLE) installing a release
# from it; the same client built with the public roots is refused, saying that the server's
# certificate is not trusted.
# Usage: private_ca_e2e.sh SOURCE_DIR BUILD_DIR PATCH_PUBLISH PATCH_CLIENT
# BUILD_DIR is the build with the publisher's root set (kept between runs, so that only the root set
# is built again); PATCH_CLIENT is the project's own build, with the public roots.
set -euo pipefail
source_dir=$(cd "$1" && pwd) ca_build=$2 publish_bin=$3 public_client_bin=$4
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../scripts/lib/patchlab.sh"

work=$(mktemp -d)
srv=$work/srv
stop_deployed_nginx() {
  if [[ -f $srv/logs/nginx.pid ]]; then
    kill "$(cat "$srv/logs/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 50); do [[ -f $srv/logs/nginx.pid ]] || break; sleep 0.1; done
  fi
}
cleanup() { stop_deployed_nginx; [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
checks=0
pass() { checks=$((checks + 1)); echo "ok: $*"; }

# The publisher's authority and the server's certificate from it (for 127.0.0.1 and localhost).
bash "$here/make_test_ca.sh" "$srv/tls"

# The publisher's patch-client: the project built with that authority as its only root.
cmake -S "$source_dir" -B "$ca_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_BUILD_TESTS=OFF \
  -DKESTRUM_BUILD_BENCH=OFF "-DKESTRUM_CA_BUNDLE=$srv/tls/ca.pem" > "$work/configure.log" 2>&1 \
  || fail "configure with KESTRUM_CA_BUNDLE: $(tail -20 "$work/configure.log")"
cmake --build "$ca_build" --target patch-client > "$work/build.log" 2>&1 \
  || fail "build with KESTRUM_CA_BUNDLE: $(tail -20 "$work/build.log")"
ca_client_bin=$ca_build/tools/patch-client/patch-client

# A release, served as deploy/nginx lays it out: the trees in releases/, the served link in public/.
mkdir -p "$srv/releases" "$srv/public" "$srv/logs"
make_sample_client "$work/sample" 1
pubkey=$("$publish_bin" keygen --secret-key "$work/key")
"$publish_bin" build --client "$work/sample" --out "$srv/releases/r1" --secret-key "$work/key" --created 100 >/dev/null
ln -s ../releases/r1 "$srv/public/kestrum"

# The shipped configuration as the publisher copies it; as a user, on a loopback port.
port=$(free_port)
cp "$source_dir"/deploy/nginx/{nginx.conf,patch-tree.conf,patch-tree-locations.conf} "$srv/"
sed -i -e "s/^    listen 443 ssl http2;/    listen 127.0.0.1:$port ssl http2;/" -e '/listen \[::\]:443/d' "$srv/patch-tree.conf"
grep -q "listen 127.0.0.1:$port ssl http2;" "$srv/patch-tree.conf" || fail "patch-tree.conf has no 'listen 443 ssl http2;'"
# nginx's workers do not run as root: every directory on the way must be readable.
chmod 755 "$work" "$srv" "$srv/releases" "$srv/public"
nginx -p "$srv" -e logs/error.log -c "$srv/nginx.conf" || fail "nginx did not start: $(cat "$srv/logs/error.log")"
base=https://127.0.0.1:$port/kestrum
fetch() { curl -sS --cacert "$srv/tls/ca.pem" "$@"; }

fetch -D "$work/headers" -o "$work/files.json" "$base/files.json" || fail "fetching files.json"
cmp -s "$work/files.json" "$srv/releases/r1/files.json" || fail "files.json differs from the release's"
grep -qi '^cache-control: no-cache' "$work/headers" || fail "files.json is not revalidated: $(cat "$work/headers")"
[[ $(fetch -o /dev/null -w '%{http_code} %{http_version}' -H 'Range: bytes=0-9' "$base/files/Read%20me.txt") == "206 2" ]] \
  || fail "a whole file does not answer a Range request with 206 over HTTP/2"
[[ $(fetch -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port/releases/r1/files.json") == 404 ]] \
  || fail "the releases beside the served link are reachable"
pass "nginx runs deploy/nginx as it is shipped and serves the release at /kestrum/ over HTTP/2"

write_config "$work/config.json" "$base/" "$pubkey"
sed -i 's/"allowInsecureHttp": true/"allowInsecureHttp": false/' "$work/config.json"
"$ca_client_bin" --config "$work/config.json" --launcher-dir "$work/launcher" > "$work/install.out" 2>&1 \
  || fail "the client built with the publisher's root set did not install: $(cat "$work/install.out")"
diff -r "$work/sample" "$work/launcher/client" || fail "client differs from the release"
pass "patch-client built with -DKESTRUM_CA_BUNDLE installs the release byte for byte"

if "$public_client_bin" --config "$work/config.json" --launcher-dir "$work/refused" > /dev/null 2> "$work/refused.err"; then
  fail "the client with the public roots accepted the publisher's authority"
fi
expected="cannot connect to $base/patcher.json: the server's certificate is not trusted by the root certificates built into this program: "
grep -qF "$expected" "$work/refused.err" || fail "unexpected refusal: $(cat "$work/refused.err")"
grep -qF "[ERROR] $expected" "$work/refused/patcher.log" || fail "patcher.log: $(cat "$work/refused/patcher.log")"
[[ -z $(find "$work/refused" -path "$work/refused/.patcher" -prune -o -type f ! -name patcher.log -print) ]] \
  || fail "the refused client wrote files: $(find "$work/refused" -type f)"
pass "the client with the public roots refuses it: the server's certificate is not trusted (its error and patcher.log)"

echo "$checks passed, 0 failed"
