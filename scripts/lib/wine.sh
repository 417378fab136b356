# Wine for running the Windows programs and tests: a prefix of our own, made once, and one wine
# server kept up while it is used, so that each program starts in well under a second.
# Source this file; it defines functions only.

# Runs a program that leaves a daemon behind with no descriptor beyond the standard three, so that
# a lock its caller holds (flock LOCK command...) ends with the caller, not with the daemon; with
# --background it is started in the background ($! is its pid).
without_inherited_descriptors() {
  local fd closes="" background=""
  if [[ $1 == --background ]]; then background=" &"; shift; fi
  for fd in /proc/$BASHPID/fd/*; do
    fd=${fd##*/}
    if ((fd > 2)); then closes+=" $fd>&-"; fi
  done
  eval "\"\$@\"$closes$background"
}

# start_wine PREFIX: exports WINEPREFIX and the quiet, non-interactive settings, makes the prefix
# when it is new, and starts a persistent wine server and a virtual display for the whole run
# (wine's desktop process keeps the display of the first program, so every program must share it).
# The screen is large enough for the launcher's window at 144 DPI (1440 x 780).
start_wine() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEARCH=win64
  # No Mono or Gecko installers (they would ask).
  export WINEDLLOVERRIDES="mscoree,mshtml="
  local n
  for n in $(seq 90 140); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    without_inherited_descriptors --background Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1
    WINE_XVFB_PID=$!
    for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
    export DISPLAY=":$n"
    break
  done
  mkdir -p "$WINEPREFIX"
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "wine: making the prefix $WINEPREFIX"
    # The first program starts wine's services, which keep its output open: never a pipe here.
    # Without the 32-bit half of wine, wineboot ends non-zero although the 64-bit prefix is whole.
    wineboot -i >"$WINEPREFIX/../wineboot.log" 2>&1 || true
    # The server writes the registry when it ends.
    wineserver -w
    if [[ ! -f $WINEPREFIX/system.reg || ! -d $WINEPREFIX/drive_c/windows/system32 ]]; then
      cat "$WINEPREFIX/../wineboot.log" >&2
      echo "wine: cannot make the prefix $WINEPREFIX" >&2
      return 1
    fi
  fi
  without_inherited_descriptors wineserver -p
  # The server forks itself away; wait until the prefix answers.
  wine cmd /c exit >/dev/null 2>&1 || true
}

stop_wine() {
  wineserver -k 2>/dev/null || true
  if [[ -n ${WINE_XVFB_PID:-} ]]; then kill "$WINE_XVFB_PID" 2>/dev/null || true; fi
}
