#!/usr/bin/env bash
# Whole-file download of 1 GiB from a local nginx: the launcher's downloader (streamed to disk
# and hashed on the way) against `curl -o /dev/null` of the same URL, interleaved in one run.
# Usage: bench/run_download.sh [build-dir] [runs]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
runs=${2:-3}
lock=/tmp/kestrum-build.lock

command -v nginx >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx-light; }
command -v curl >/dev/null || { DEBIAN_FRONTEND=noninteractive apt-get install -y -qq curl; }

flock "$lock" cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_BUILD_TESTS=OFF >/dev/null
flock "$lock" cmake --build "$build" --target bench_download >/dev/null

# The downloads land on tmpfs when there is room, so that the disk's write speed is not measured.
scratch=/dev/shm
[[ -d $scratch && $(df --output=avail -k $scratch | tail -1) -gt 3000000 ]] || scratch=${TMPDIR:-/tmp}
work=$(mktemp -d "$scratch/kestrum-bench-XXXXXX")
root=$(mktemp -d)
trap 'kill "$(cat "$root/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$work" "$root"' EXIT

mkdir -p "$root/www" "$root/logs"
chmod 755 "$root" "$root/www"  # nginx workers do not run as root
head -c 1073741824 /dev/urandom > "$root/www/big.bin"
sha=$(sha256sum "$root/www/big.bin" | cut -d' ' -f1)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$root/nginx.conf" <<CONF
daemon on;
worker_processes 1;
pid $root/nginx.pid;
error_log $root/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $root/logs;
  proxy_temp_path $root/logs;
  fastcgi_temp_path $root/logs;
  uwsgi_temp_path $root/logs;
  scgi_temp_path $root/logs;
  server { listen 127.0.0.1:$port; root $root/www; }
}
CONF
nginx -c "$root/nginx.conf" -p "$root"
cat "$root/www/big.bin" > /dev/null
url="http://127.0.0.1:$port/big.bin"

ours=(); null=(); file=()
for i in $(seq "$runs"); do
  rm -rf "${work:?}"/*
  ours+=("$(flock "$lock" "$build/bench/bench_download" "http://127.0.0.1:$port/" big.bin 1073741824 "$sha" "$work")")
  null+=("$(flock "$lock" curl -s -o /dev/null -w '%{time_total}' "$url")")
  rm -rf "${work:?}"/*
  file+=("$(flock "$lock" curl -s -o "$work/curl.bin" -w '%{time_total}' "$url")")
done

python3 - "${ours[*]}" "${null[*]}" "${file[*]}" <<'PY'
import statistics, sys
mb = 1073741824 / 1e6
rows = [("launcher download (file + SHA-256)", sys.argv[1]), ("curl -o /dev/null", sys.argv[2]),
        ("curl -o FILE (same file system)", sys.argv[3])]
med = {}
for name, runs in rows:
    xs = [float(x) for x in runs.split()]
    med[name] = statistics.median(xs)
    print(f"{name:36s} median {med[name]:.3f} s = {mb/med[name]:7.1f} MB/s   runs: {', '.join(f'{x:.3f}' for x in xs)}")
ours = med[rows[0][0]]
for name, _ in rows[1:]:
    r = med[name] / ours
    print(f"speed ratio launcher / {name}: {r:.2f}")
r = med[rows[1][0]] / ours
print(f"target (>= 0.9 of curl -o /dev/null): {'met' if r >= 0.9 else 'NOT met'}")
PY
