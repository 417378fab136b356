#!/usr/bin/env python3
"""The version resource of a Windows program names the publisher's launcher as its configuration
does: the embedded default gives "Kestrum" 1.0.0 (1.0.0.0), and another publisher's configuration,
with quotes and letters beyond ASCII and a pre-release version, its own names and 2.3.40000.0.

Usage: version_resource_test.py PROGRAM CONFIG [PROGRAM CONFIG ...]
"""
import json
import re
import struct
import sys


def strings(data):
    """The StringFileInfo values of the resource, by name."""
    found = {}
    for name in ("CompanyName", "FileDescription", "FileVersion", "ProductName", "ProductVersion"):
        key = (name + "\0").encode("utf-16-le")
        at = data.find(key)
        if at < 0:
            continue
        at += len(key)
        at += (-at) % 4  # the value starts on a 32-bit boundary
        end = at
        while data[end:end + 2] != b"\0\0":
            end += 2
        found[name] = data[at:end].decode("utf-16-le")
    return found


def main():
    failures = 0
    args = sys.argv[1:]
    for program, config_path in zip(args[::2], args[1::2]):
        config = json.load(open(config_path, encoding="utf-8"))
        data = open(program, "rb").read()
        fixed = data.find(struct.pack("<I", 0xFEEF04BD))
        numbers = [int(n) for n in re.match(r"(\d+)\.(\d+)\.(\d+)", config["launcherVersion"]).groups()]
        want_ms, want_ls = numbers[0] << 16 | numbers[1], numbers[2] << 16
        got = struct.unpack_from("<IIII", data, fixed + 8) if fixed >= 0 else None
        want = {"CompanyName": config["companyName"], "FileDescription": config["launcherName"],
                "ProductName": config["launcherName"], "FileVersion": config["launcherVersion"],
                "ProductVersion": config["launcherVersion"]}
        seen = strings(data)
        ok = got == (want_ms, want_ls, want_ms, want_ls) and seen == want
        print(("ok: " if ok else "FAIL: ") + f"{program}: {seen}, fixed {got}")
        failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
