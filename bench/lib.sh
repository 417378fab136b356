# Shared by the benchmark scripts that publish and patch through a local nginx. Source it after
# setting `repo`, `build` and `lock`; it brings in scripts/lib/patchlab.sh as well.
source "$repo/scripts/lib/patchlab.sh"

# need_commands COMMAND=PACKAGE ...: installs the Debian package of every missing command.
need_commands() {
  local pair
  for pair in "$@"; do
    command -v "${pair%%=*}" >/dev/null && continue
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${pair#*=}" >/dev/null 2>&1 \
      || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${pair#*=}" >/dev/null; }
  done
}

# build_patch_tools: the release-like build of patch-client and patch-publish, under the build lock.
build_patch_tools() {
  flock "$lock" cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_BUILD_TESTS=OFF >/dev/null
  flock "$lock" cmake --build "$build" --target patch-client patch-publish >/dev/null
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
