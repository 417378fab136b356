# Registry values that a Windows test changes in the shared wine prefix, put back afterwards: each is
# saved to a journal file before it is changed, and restore_values puts back what the journal holds,
# at the end of a run and, after a run that was killed, at the next start.
# Source this file after setting `saved` to the journal's path; it defines functions only.

# reg_get KEY VALUE: "TYPE DATA" of the value, or nothing with status 1 when there is none.
reg_get() {
  local out
  out=$(wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r') || return 1
  sed -n "s/^ *$2 *\(REG_[A-Z_]*\) *\(.*\)$/\1 \2/p" <<<"$out" | grep . || return 1
}

# save_value KEY VALUE: a line "KEY<tab>VALUE<tab>STATE" in the journal: "+TYPE DATA", "-" for no
# value, "x" for no key either.
save_value() {
  local data state=x
  if data=$(reg_get "$1" "$2"); then
    state=+$data
  elif wine reg query "$1" >/dev/null 2>&1; then
    state=-
  fi
  printf '%s\t%s\t%s\n' "$1" "$2" "$state" >>"$saved"
}

restore_values() {
  [[ -f $saved ]] || return 0
  local key value state
  while IFS=$'\t' read -r key value state; do
    case $state in
      +*) state=${state#+}; wine reg add "$key" /v "$value" /t "${state%% *}" /d "${state#* }" /f ;;
      -) wine reg delete "$key" /v "$value" /f ;;
      *) wine reg delete "$key" /f ;;
    esac >/dev/null 2>&1 || true
  done <"$saved"
  rm -f "$saved"
}
