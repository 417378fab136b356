# Shared by the benchmark scripts; each sources it first, as `source "$(dirname "$0")/lib.sh"`.
# It sets the shell's options, `repo`, `build` (the script's first argument, default build-bench)
# and `lock` (the build lock that every build and every timed run takes), brings in
# scripts/lib/patchlab.sh (nginx, patcher configurations), and at exit stops the delay proxy and
# nginx and removes the directories made with temp_dir.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build-bench}
lock=/tmp/kestrum-build.lock
source "$repo/scripts/lib/patchlab.sh"

temp_dirs=()
bench_cleanup() {
  stop_delay_proxy
  stop_nginx
  rm -rf ${temp_dirs[@]+"${temp_dirs[@]}"}
}
trap bench_cleanup EXIT

# temp_dir VAR [TEMPLATE]: a new directory into VAR (mktemp's, or named after TEMPLATE), removed at exit.
temp_dir() {
  local dir
  dir=$(mktemp -d ${2:+"$2"})
  temp_dirs+=("$dir")
  printf -v "$1" %s "$dir"
}

# ram_or DIR KIB: /dev/shm when it has more than KIB KiB free, else DIR. What the timed runs write
# goes there, so that the disk's write-back is not what is measured.
ram_or() {
  if [[ -d /dev/shm && $(df --output=avail -k /dev/shm | tail -1) -gt $2 ]]; then echo /dev/shm; else echo "$1"; fi
}

# bench_py SCRIPT ARGS...: runs bench/py/SCRIPT (tree generators, result tables), leaving no
# bytecode caches in the source tree.
bench_py() {
  PYTHONDONTWRITEBYTECODE=1 python3 "$repo/bench/py/$1" "${@:2}"
}

# need_commands COMMAND=PACKAGE ...: installs the Debian package of every missing command.
need_commands() {
  local pair
  for pair in "$@"; do
    command -v "${pair%%=*}" >/dev/null && continue
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${pair#*=}" >/dev/null 2>&1 \
      || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${pair#*=}" >/dev/null; }
  done
}

# build_targets TARGET...: the release-like build (no tests) of the targets, under the build lock.
build_targets() {
  flock "$lock" cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_BUILD_TESTS=OFF >/dev/null
  flock "$lock" cmake --build "$build" --target "$@" >/dev/null
}

build_patch_tools() {
  build_targets patch-client patch-publish
}

# locked_ns CMD...: the nanoseconds CMD takes (its output discarded) while holding the build lock;
# the wait for the lock is not counted.
locked_ns() {
  flock "$lock" bash -c 's=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo $((e - s))' locked_ns "$@"
}

# serve_release SRC [BUILD-OPTION...]: publishes SRC as release 1 in $work/trees/r1 (signed with a
# new key in $work/key), serves it through nginx as live/ and writes $work/config.json for it.
serve_release() {
  local src=$1 publish=$build/tools/patch-publish/patch-publish pubkey
  shift
  pubkey=$("$publish" keygen --secret-key "$work/key")
  mkdir -p "$work/trees"
  "$publish" build --client "$src" --out "$work/trees/r1" --secret-key "$work/key" --created 1 "$@" >/dev/null
  ln -sfn r1 "$work/trees/live"
  start_nginx "$work/trees"
  write_config "$work/config.json" "http://127.0.0.1:$NGINX_PORT/live/" "$pubkey"
}

# list_files DIR: the paths of DIR's files, relative to it and sorted, one a line.
list_files() {
  (cd "$1" && find . -type f -printf '%P\n' | sort)
}

# files_digest DIR PATHS: one digest of the contents of the files listed in PATHS (an absolute
# path; a list_files output), under DIR.
files_digest() {
  (cd "$1" && xargs -d '\n' sha256sum < "$2" | sha256sum)
}

# curl_config BASE DIR PATHS: a curl configuration that fetches BASE/PATH into DIR/PATH for every
# path listed in PATHS.
curl_config() {
  awk -v base="$1" -v dir="$2" '{ printf "url = \"%s/%s\"\noutput = \"%s/%s\"\n", base, $0, dir, $0 }' "$3"
}

# With RTT_MS set (a round trip in milliseconds), the runs go through bench/delay_proxy: a delay
# line of RTT_MS/2 each way in front of nginx, for every client alike.
# build_delay_proxy: builds it when RTT_MS asks for it.
build_delay_proxy() {
  [[ -n ${RTT_MS:-} ]] || return 0
  [[ $RTT_MS =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "RTT_MS must be a number of milliseconds: $RTT_MS" >&2; exit 1; }
  flock "$lock" cmake --build "$build" --target delay_proxy >/dev/null
}

# start_delay_proxy PORT DIR: sets PROXY_PORT, the port the clients use: a delay line in front of
# PORT (its output in DIR/proxy.out) when RTT_MS is set, PORT itself otherwise.
start_delay_proxy() {
  PROXY_PORT=$1
  [[ -n ${RTT_MS:-} ]] || return 0
  "$build/bench/delay_proxy" --listen 0 --to "127.0.0.1:$1" --delay-ms "$(awk -v r="$RTT_MS" 'BEGIN { print r / 2 }')" \
    > "$2/proxy.out" &
  PROXY_PID=$!
  local _
  for _ in $(seq 100); do [[ -s $2/proxy.out ]] && break; sleep 0.05; done
  PROXY_PORT=$(awk '/^listening on / { print $3 }' "$2/proxy.out")
  [[ -n $PROXY_PORT ]] || { echo "the delay proxy did not start" >&2; exit 1; }
}

stop_delay_proxy() {
  if [[ -n ${PROXY_PID:-} ]]; then
    kill "$PROXY_PID" 2>/dev/null || true
    wait "$PROXY_PID" 2>/dev/null || true
    PROXY_PID=
  fi
}
