#!/usr/bin/env bash
# The windowed launcher end to end on a virtual display with a session bus of its own (the
# single-instance rule lives on the bus). Arguments: those of launcher_e2e.py.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 "$here/launcher_e2e.py" "$@"
