#!/usr/bin/env bash
# The window tests on a virtual display with a session bus of their own (the single-instance rule
# lives on the bus). Usage: run_window_tests.sh LAUNCHER AUTOMATION_LAUNCHER ARTIFACT_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1280x800x24" \
  dbus-run-session -- python3 "$here/window_test.py" --launcher "$1" --automation "$2" --artifacts "$3"
