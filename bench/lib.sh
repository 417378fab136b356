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
