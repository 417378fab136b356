#!/usr/bin/env bash
# The launcher's window against Debian's chromium showing the same page in app mode, in the same
# virtual display, interleaved round by round: start to the page's first command and to the first
# painted frame, memory of all processes once the page settled, CPU and wakeups of an idle ready
# window; then a 1 GiB install with pointer moves, for the page's responsiveness during it.
# See bench/launcher/launcher_bench.py for the method. The whole run holds the build lock.
# Usage: [CORES=LIST] bench/run_launcher.sh [build-dir] [rounds] [idle-seconds] [install-MiB]
#   CORES   the processors everything runs on (taskset's list, such as 8-11): both programs, their
#           processes, the display and nginx alike, away from the other jobs of a shared machine
source "$(dirname "$0")/lib.sh"
rounds=${2:-3}
idle=${3:-30}
install_mib=${4:-1024}
need_commands nginx=nginx-light chromium=chromium xvfb-run=xvfb openbox=openbox xcompmgr=xcompmgr \
  WebKitWebDriver=webkit2gtk-driver xdotool=xdotool
build_targets launcher-bench launcher-bench-automation patch-publish
port=$(sed -n 's/^KESTRUM_BENCH_HTTP_PORT:STRING=//p' "$build/CMakeCache.txt")

pin=()
if [[ -n ${CORES:-} ]]; then pin=(taskset -c "$CORES"); fi

NO_AT_BRIDGE=1 flock "$lock" "${pin[@]}" xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  python3 "$repo/bench/launcher/launcher_bench.py" --launcher "$build/bench/launcher-bench" \
  --automation "$build/bench/launcher-bench-automation" --publish "$build/tools/patch-publish/patch-publish" \
  --key "$build/bench/bench-launcher/publisher.key" --port "$port" --rounds "$rounds" --idle-seconds "$idle" \
  --install-mib "$install_mib" --artifacts "$build/bench/launcher-artifacts" 2>&1 \
  | grep -v '^dbus-daemon\|SpiRegistry'
