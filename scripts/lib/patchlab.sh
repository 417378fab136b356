# Shell helpers shared by scripts/demo and the end-to-end tests: a private nginx serving patch
# trees on a free loopback port, a sample client, and a patcher configuration for patch-client.
# Source this file; it defines functions only.

# start_nginx DIR: serves DIR (which holds `live`, a link to the current release) over HTTP on a
# free loopback port, with its own prefix, configuration, pid and logs under DIR/../nginx.
# Sets NGINX_PORT, NGINX_PREFIX, NGINX_ACCESS_LOG. Optional: NGINX_TLS_CERT and NGINX_TLS_KEY add an
# HTTPS + HTTP/2 listener on NGINX_TLS_PORT; NGINX_PORT and NGINX_TLS_PORT, when set, are used
# instead of free ports (a launcher has its server's address compiled in, so a restart must keep
# them); NGINX_RATE limits each whole-file response to that many bytes per second (nginx's
# limit_rate syntax, e.g. 2m), so that a download lasts long enough to be watched.
start_nginx() {
  local root=$1 repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  NGINX_PREFIX=$(cd "$root/.." && pwd)/nginx
  mkdir -p "$NGINX_PREFIX/logs" "$NGINX_PREFIX/tmp"
  # nginx workers do not run as root: every directory on the way must be readable.
  chmod 755 "$NGINX_PREFIX" "$root" "$(dirname "$root")" 2>/dev/null || true
  NGINX_PORT=${NGINX_PORT:-$(free_port)}
  NGINX_ACCESS_LOG=$NGINX_PREFIX/logs/access.log
  cp "$repo/deploy/nginx/patch-tree-locations.conf" "$NGINX_PREFIX/"
  local tls=""
  if [[ -n ${NGINX_TLS_CERT:-} ]]; then
    NGINX_TLS_PORT=${NGINX_TLS_PORT:-$(free_port)}
    tls="listen 127.0.0.1:$NGINX_TLS_PORT ssl http2; ssl_certificate $NGINX_TLS_CERT; ssl_certificate_key $NGINX_TLS_KEY;"
  fi
  cat > "$NGINX_PREFIX/nginx.conf" <<CONF
daemon on;
worker_processes 2;
pid $NGINX_PREFIX/nginx.pid;
error_log $NGINX_PREFIX/logs/error.log;
events { worker_connections 256; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  log_format patch '\$request_method \$uri \$status \$body_bytes_sent "\$http_range" c\$connection \$server_protocol';
  map \$uri \$patch_rate { ~/files/ ${NGINX_RATE:-0}; default 0; }
  access_log $NGINX_ACCESS_LOG patch;
  client_body_temp_path $NGINX_PREFIX/tmp;
  proxy_temp_path $NGINX_PREFIX/tmp;
  fastcgi_temp_path $NGINX_PREFIX/tmp;
  uwsgi_temp_path $NGINX_PREFIX/tmp;
  scgi_temp_path $NGINX_PREFIX/tmp;
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    $tls
    root $root;
    limit_rate \$patch_rate;
    include $NGINX_PREFIX/patch-tree-locations.conf;
  }
}
CONF
  nginx -c "$NGINX_PREFIX/nginx.conf" -p "$NGINX_PREFIX"
}

stop_nginx() {
  if [[ -n ${NGINX_PREFIX:-} && -f $NGINX_PREFIX/nginx.pid ]]; then
    kill "$(cat "$NGINX_PREFIX/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 50); do [[ -f $NGINX_PREFIX/nginx.pid ]] || break; sleep 0.1; done
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# make_sample_client DIR BIG_MIB: a few hundred small files in nested directories, a game
# executable, a settings program, and one large data file of BIG_MIB MiB.
make_sample_client() {
  local dir=$1 big=${2:-64}
  mkdir -p "$dir"
  python3 - "$dir" "$big" <<'PY'
import os, random, sys
root, big = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261215)
for d in range(12):
    for f in range(25):
        sub = os.path.join(root, "data", f"zone{d:02d}", "assets" if f % 3 else "sounds")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"item_{d:02d}_{f:03d}.bin"), "wb") as out:
            out.write(rng.randbytes(rng.randint(200, 40000)))
with open(os.path.join(root, "gameclient_x64_Release.exe"), "wb") as out:
    out.write(b"MZ" + rng.randbytes(300000))
with open(os.path.join(root, "config.exe"), "wb") as out:
    out.write(b"MZ" + rng.randbytes(50000))
with open(os.path.join(root, "Read me.txt"), "w") as out:
    out.write("A sample game client made for the launcher's demonstration.\n")
with open(os.path.join(root, "data", "world.pak"), "wb") as out:
    for _ in range(big):
        out.write(rng.randbytes(1 << 20))
PY
}

# write_config FILE BASE_URL PUBLIC_KEY: a patcher configuration for patch-client.
write_config() {
  cat > "$1" <<JSON
{
  "serverName": "Kestrum",
  "launcherName": "Kestrum",
  "launcherExecutable": "Kestrum.exe",
  "launcherVersion": "${LAUNCHER_VERSION:-1.0.0}",
  "companyName": "Kestrum",
  "appIdentifier": "ro.kestrum.launcher",
  "iconPath": "icons/icon.ico",
  "patchBaseUrl": "$2",
  "allowInsecureHttp": true,
  "binaryName": "gameclient_x64_Release.exe",
  "configName": "config.exe",
  "clientDirectory": "client",
  "selfUpdateEnabled": true,
  "manifestPublicKey": "$3",
  "chunkedMinBytes": 16777216
}
JSON
}

# The bytes nginx sent since the given access-log line count.
bytes_served_since() {
  tail -n "+$(( $1 + 1 ))" "$NGINX_ACCESS_LOG" | awk '{ s += $4 } END { print s + 0 }'
}

# The protocols of the requests logged since the given access-log line count, space-separated.
protocols_since() {
  tail -n "+$(( $1 + 1 ))" "$NGINX_ACCESS_LOG" | awk '{ print $NF }' | sort -u | tr '\n' ' '
}

# connections_since MARK PREFIX: how many connections carried the requests for paths under PREFIX
# logged after line MARK.
connections_since() {
  tail -n "+$(( $1 + 1 ))" "$NGINX_ACCESS_LOG" | awk -v p="$2" 'index($2, p) == 1 { print $(NF - 1) }' | sort -u | wc -l
}

# ranged_bytes_since MARK URI MAX: the bytes of URI served since MARK, when it was fetched at all,
# only through Range requests, and less than MAX bytes of it; otherwise says why and fails.
ranged_bytes_since() {
  local lines bytes
  lines=$(tail -n "+$(( $1 + 1 ))" "$NGINX_ACCESS_LOG" | grep " $2 " || true)
  [[ -n $lines ]] || { echo "$2 was not fetched at all" >&2; return 1; }
  if grep -v '"bytes=' <<< "$lines" >/dev/null; then echo "$2 was fetched without a Range request: $lines" >&2; return 1; fi
  bytes=$(awk '{ s += $4 } END { print s + 0 }' <<< "$lines")
  (( bytes < $3 )) || { echo "too much of $2 was fetched: $bytes bytes" >&2; return 1; }
  echo "$bytes"
}
