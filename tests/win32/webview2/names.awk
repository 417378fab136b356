# Names from the SDK's WebView2.h for the stand-in runtime's record: KS_IID(I) for every interface
# with an identifier, and KS_SLOTS(I, "Declarer::Method", ...) with the vtable slots, in order, of
# each interface named in `want` (space-separated). A slot is named by the interface that declares
# it, so an inherited method reads the same whichever vtable it is reached through.
# Usage: awk -v want="I1 I2 ..." -v out=FILE -f names.awk WebView2.h
BEGIN {
  n = split(want, names, " ")
  for (i = 1; i <= n; i++) wanted[names[i]] = 1
  print "// Made by tests/win32/webview2/names.awk from WebView2.h." > out
}
{ sub(/\r$/, "") }
/const IID IID_[A-Za-z0-9_]+ =/ {
  iid = $0
  sub(/.*const IID IID_/, "", iid)
  sub(/ .*/, "", iid)
  print "KS_IID(" iid ")" > out
  next
}
/^ *typedef struct [A-Za-z0-9_]+Vtbl$/ { vtable = $3; sub(/Vtbl$/, "", vtable); slots = ""; next }
vtable != "" && /DECLSPEC_XFGVIRT\(/ {
  slot = $0
  sub(/.*DECLSPEC_XFGVIRT\( */, "", slot)
  sub(/\).*/, "", slot)
  sub(/ *, */, "::", slot)
  slots = slots ", \"" slot "\""
  next
}
vtable != "" && /^ *\} [A-Za-z0-9_]+Vtbl;$/ {
  if (vtable in wanted) { print "KS_SLOTS(" vtable slots ")" > out; found[vtable] = 1 }
  vtable = ""
}
END {
  for (i = 1; i <= n; i++) {
    if (!(names[i] in found)) { print "names.awk: no vtable of " names[i] " in the header" > "/dev/stderr"; exit 1 }
  }
}
