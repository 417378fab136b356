#!/usr/bin/env bash
# The Windows programs as a publisher ships them: each imports only DLLs that every Windows system
# has (everything else is linked in), swapling.exe is a graphical-subsystem program (no console
# window appears when the launcher starts it), and the tools are console programs.
# The launcher is a graphical program too; it and swapling.exe carry the version resource and the
# common-controls manifest. The tests' stand-ins for outside programs (the WebView2 runtime's DLL and
# its installer) import system DLLs only as well, so that they run wherever the launcher does.
# Usage: programs_test.sh SWAPLING_EXE PATCH_CLIENT_EXE PATCH_PUBLISH_EXE LAUNCHER_EXE [STAND_IN...]
set -euo pipefail
objdump=x86_64-w64-mingw32-objdump
fail() { echo "FAIL: $*" >&2; exit 1; }

system_dlls=(kernel32.dll advapi32.dll shell32.dll user32.dll gdi32.dll ole32.dll oleaut32.dll ws2_32.dll
  crypt32.dll bcrypt.dll ntdll.dll msvcrt.dll winmm.dll iphlpapi.dll secur32.dll userenv.dll dwmapi.dll
  shlwapi.dll comctl32.dll uxtheme.dll)

for exe in "$@"; do
  headers=$("$objdump" -p "$exe")
  while read -r dll; do
    lower=${dll,,}
    [[ " ${system_dlls[*]} " == *" $lower "* || $lower == api-ms-win-* ]] || fail "$(basename "$exe") imports $dll"
  done < <(awk '/DLL Name:/ { print $3 }' <<< "$headers")
  subsystem=$(awk '/^Subsystem/ { print $2 }' <<< "$headers")
  case "$(basename "$exe")" in
    swapling.exe | Kestrum.exe | MicrosoftEdgeWebview2Setup.exe) want=00000002 ;;  # Windows GUI
    *.dll) want=$subsystem ;;       # loaded into another program
    *) want=00000003 ;;             # Windows CUI
  esac
  [[ $subsystem == "$want" ]] || fail "$(basename "$exe") has subsystem $subsystem, expected $want"
  if [[ $(basename "$exe") == swapling.exe || $(basename "$exe") == Kestrum.exe ]]; then
    python3 - "$exe" <<'PY' || fail "$(basename "$exe"): version resource or manifest"
import struct, sys
data = open(sys.argv[1], "rb").read()
def utf16(text): return text.encode("utf-16-le")
fixed = data.find(struct.pack("<I", 0xFEEF04BD))
assert fixed >= 0, "no fixed file information"
file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", data, fixed + 8)
assert (file_ms, file_ls, product_ms, product_ls) == (1 << 16, 0, 1 << 16, 0), "version is not 1.0.0.0"
for name in ("CompanyName", "FileDescription", "ProductName"):
    assert utf16(name) + b"\0\0" + utf16("Kestrum") in data or utf16(name) + b"\0\0\0\0" + utf16("Kestrum") in data, name
for name in ("FileVersion", "ProductVersion"):
    assert utf16(name) in data and utf16("1.0.0") in data, name
assert b"Microsoft.Windows.Common-Controls" in data and b'version="6.0.0.0"' in data, "no common-controls manifest"
PY
  fi
  echo "ok: $(basename "$exe"): subsystem $subsystem, imports $(awk '/DLL Name:/ { printf "%s ", $3 }' <<< "$headers")"
done
