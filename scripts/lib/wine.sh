# Wine for running the Windows programs and tests: a prefix of our own, made once, and one wine
# server kept up while it is used, so that each program starts in well under a second.
# Source this file; it defines functions only.

# start_wine PREFIX: exports WINEPREFIX and the quiet, non-interactive settings, makes the prefix
# when it is new, and starts a persistent wine server.
start_wine() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEARCH=win64
  # No Mono or Gecko installers (they would ask), and no display needed.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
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
  wineserver -p
  # The server forks itself away; wait until the prefix answers.
  wine cmd /c exit >/dev/null 2>&1 || true
}

stop_wine() {
  wineserver -k 2>/dev/null || true
}
