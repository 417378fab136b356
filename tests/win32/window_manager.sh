# A window manager on the Windows tests' display: wine's message boxes take keys only through its
# activation, and a frameless window shows as such only where others are decorated. Tests share
# the display one after another, so each lets its own go before it ends.
# Source this file; it defines functions only.

own_window_manager=""

# window_manager_running: one counts while the check window it names on the root window is there
# (one that has gone may leave the name behind).
window_manager_running() {
  local id
  id=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | awk '/window id/ { print $NF }')
  [[ -n $id ]] && xprop -id "$id" _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

# start_window_manager LOG: starts openbox when none runs and waits until it counts (status 1 when it
# does not within 10 s); its pid stays in own_window_manager.
start_window_manager() {
  window_manager_running && return 0
  openbox --sm-disable >"$1" 2>&1 &
  own_window_manager=$!
  local _
  for _ in $(seq 100); do window_manager_running && return 0; sleep 0.1; done
  return 1
}

# stop_window_manager: ends the one started here and waits until the display has let it go, so
# that the next test does not count it as running.
stop_window_manager() {
  [[ -n $own_window_manager ]] || return 0
  kill "$own_window_manager" 2>/dev/null || true
  wait "$own_window_manager" 2>/dev/null || true
  own_window_manager=""
  local _
  for _ in $(seq 50); do window_manager_running || return 0; sleep 0.1; done
}
