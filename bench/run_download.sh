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

ours=(); theirs=()
for i in $(seq "$runs"); do
  rm -rf "$work"/*
  t=$(flock "$lock" "$build/bench/bench_download" "http://127.0.0.1:$port/" big.bin 1073741824 "$sha" "$work")
  ours+=("$t")
  t=$(flock "$lock" curl -s -o /dev/null -w '%{time_total}' "$url")
  theirs+=("$t")
done

python3 - "${ours[*]}" "${theirs[*]}" <<'PY'
import statistics, sys
ours = [float(x) for x in sys.argv[1].split()]
curl = [float(x) for x in sys.argv[2].split()]
mb = 1073741824 / 1e6
o, c = statistics.median(ours), statistics.median(curl)
print(f"launcher download: median {o:.3f} s = {mb/o:8.1f} MB/s   runs: {', '.join(f'{x:.3f}' for x in ours)}")
print(f"curl -o /dev/null: median {c:.3f} s = {mb/c:8.1f} MB/s   runs: {', '.join(f'{x:.3f}' for x in curl)}")
r = (mb / o) / (mb / c)
print(f"speed ratio launcher / curl: {r:.2f} (target >= 0.9: {'met' if r >= 0.9 else 'NOT met'})")
PY
