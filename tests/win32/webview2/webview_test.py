#!/usr/bin/env python3
"""The Windows launcher's web view under wine, through the WebView2 runtime of our own
(runtime.cpp beside this file, the protocol in its header).

The real Kestrum.exe runs with the real WebView2Loader.dll shipped beside it; the stand-in runtime
is registered in the prefix as an installed one, where the loader finds it on a player's machine.
This script plays the browser and the page over the runtime's link: the start-up in order (with and
without the optional interfaces of a newer runtime), the page's assets and headers, the bridge's
commands, replies and events, the policies (navigations, new windows, permissions, other origins),
recovery from crashed web processes, the reports of a runtime that fails at each step, the user-data
folder every start of the runtime receives, the window at 144 DPI, and the way forward when no
runtime is installed (the offer to install it or to open the download page).

Message boxes are read through wine's msgbox trace and answered with keys, as a player would. The
desktop's URL handler is wine's winebrowser, pointed at a script that records what it is asked to
open. Every registry value changed in the prefix is put back at the end, and, after a run that was
killed, at the next start (a journal in the working directory).

Usage: webview_test.py LAUNCHER_EXE RUNTIME_DLL SETUP_EXE PAGE_DIR CONFIG_JSON
  (WINEPREFIX with a wine server up, and DISPLAY, as scripts/lib/wine.sh sets them;
  KESTRUM_WV2_TEST_CASES=main,high-dpi runs only the cases named)
"""
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import launcher_window as lw  # noqa: E402  (checks, waiting, window queries)
from launcher_window import check, run, wait_for  # noqa: E402

ORIGIN = "https://kestrum.invalid"
ENTRY = ORIGIN + "/index.html"
VERSION = "130.0.2849.0"
RUNTIME_KEY = r"HKCU\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
BROWSER_KEY = r"HKCU\Software\Wine\WineBrowser"
DESKTOP_KEY = r"HKCU\Control Panel\Desktop"
DOWNLOAD_PAGE = "https://developer.microsoft.com/microsoft-edge/webview2/"
TITLE = "Kestrum"  # the window's, and its message boxes' caption
FAILED = "failed to run the launcher: "
NOT_INSTALLED = FAILED + "the WebView2 runtime is not installed ("
# What the launcher may ask an object of the runtime for; anything else is a WebView2 call the
# runtime has not learnt (the loader asks for the environment itself).
KNOWN_INTERFACES = {"ICoreWebView2Environment", "ICoreWebView2Controller2", "ICoreWebView2Controller4",
                    "ICoreWebView2Settings3", "ICoreWebView2Settings4", "ICoreWebView2Settings6"}
SETTINGS = ["ICoreWebView2Settings::put_AreDefaultContextMenusEnabled", "ICoreWebView2Settings::put_AreDevToolsEnabled",
            "ICoreWebView2Settings::put_IsZoomControlEnabled", "ICoreWebView2Settings::put_IsStatusBarEnabled"]
NEWER_SETTINGS = ["ICoreWebView2Settings3::put_AreBrowserAcceleratorKeysEnabled",
                  "ICoreWebView2Settings4::put_IsGeneralAutofillEnabled",
                  "ICoreWebView2Settings4::put_IsPasswordAutosaveEnabled",
                  "ICoreWebView2Settings6::put_IsSwipeNavigationEnabled"]
HANDLERS = ["ICoreWebView2::add_" + e for e in ("WebResourceRequested", "NavigationStarting", "NavigationCompleted",
                                                 "NewWindowRequested", "PermissionRequested", "WebMessageReceived",
                                                 "ProcessFailed")]
# What each step's failure is reported as (KESTRUM_WV2_DOUBLE_FAIL in runtime.cpp); wine has no
# text for 0x8007139F, so the code stands alone.
STEP_FAILURES = {
    "create": "the WebView2 runtime did not start (0x80070032: Request not supported.)",
    "environment": "the WebView2 runtime did not start (0x80070005: Access denied.)",
    "controller": "cannot create the web view (0x8007139F)",
    "script": "cannot add the bridge to the page (0x80004005: Call failed.)",
}
RENDER_EXITED, BROWSER_EXITED, GPU_EXITED = 1, 0, 6
OPERATION_CANCELED, CANNOT_CONNECT = 14, 12
PERMISSION_DENIED = 2
TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
         ".jpg": "image/jpeg", ".woff2": "font/woff2", ".txt": "text/plain"}


class Stopped(Exception):
    """A case cannot go on: what it waited for did not come."""


def wine(*args, timeout=30):
    return run("wine", *args, timeout=timeout)


def windows_path(path):
    return run("winepath", "-w", path).stdout.strip()


def local_app_data():
    """%LOCALAPPDATA% as the launcher gets it. cmd prints through the console's code page, which may
    lack letters of the user's name; winepath gives the profile's folder (named after USER when
    wine made the prefix) in full."""
    user = os.environ.get("USER", "")
    folder = os.path.join(os.environ.get("WINEPREFIX", ""), "drive_c", "users", user, "AppData", "Local")
    if user and os.path.isdir(folder):
        return windows_path(folder)
    return wine("cmd", "/c", "echo %LOCALAPPDATA%").stdout.strip()


def unescape(escape):
    """One escape of wine's trace of a wide string: \\n, \\", \\\\, or \\XXXX for any other character."""
    code = escape.group(1)
    return {"n": "\n", "r": "\r", "t": "\t"}.get(code, code) if len(code) == 1 else chr(int(code, 16))


def window_manager():
    """Whether one runs: one that has gone may leave its check window's id on the root window."""
    check_window = run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout.split()
    return "id" in check_window and "window id" in run("xprop", "-id", check_window[-1], "_NET_SUPPORTING_WM_CHECK").stdout


def text_of(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Registry:
    """Values this test sets in the prefix that other tests share, each put back as it was. The
    journal in the working directory survives a run that was killed, and the next run restores it."""

    def __init__(self, journal):
        self.journal = journal
        self.saved = {}
        if os.path.exists(journal):
            with open(journal) as f:
                self.saved = {tuple(k.split("\0")): v for k, v in json.load(f).items()}
            self.restore()

    @staticmethod
    def query(key, name):
        r = wine("reg", "query", key, "/v", name)
        for line in r.stdout.splitlines():
            parts = line.split(None, 2)
            if r.returncode == 0 and len(parts) >= 2 and parts[0] == name:
                return {"type": parts[1], "data": parts[2] if len(parts) > 2 else ""}
        key_there = wine("reg", "query", key).returncode == 0
        return {"type": None, "key": key_there}

    def remember(self, key, name):
        if (key, name) not in self.saved:
            self.saved[(key, name)] = self.query(key, name)
            with open(self.journal, "w") as f:
                json.dump({"\0".join(k): v for k, v in self.saved.items()}, f)

    def set(self, key, name, kind, data):
        self.remember(key, name)
        wine("reg", "add", key, "/v", name, "/t", kind, "/d", str(data), "/f")

    def delete(self, key, name):
        self.remember(key, name)
        wine("reg", "delete", key, "/v", name, "/f")

    def put_back(self, key, name):
        old = self.saved.pop((key, name))
        if old["type"] is None:
            wine("reg", "delete", key, "/v", name, "/f")
            if not old["key"]:
                wine("reg", "delete", key, "/f")
        else:
            wine("reg", "add", key, "/v", name, "/t", old["type"], "/d", old["data"], "/f")

    def restore(self):
        for key, name in list(self.saved):
            self.put_back(key, name)
        if os.path.exists(self.journal):
            os.remove(self.journal)


class Link:
    """The runtime's link: its record in, commands out. Every line is kept, in order, in `seen`
    and in the case's record.jsonl."""

    def __init__(self, conn, record_path):
        self.conn, self.buf, self.seen, self.at = conn, b"", [], 0
        self.record = open(record_path, "w")

    def send(self, *fields):
        self.conn.sendall(("\t".join(str(f) for f in fields) + "\n").encode())

    def message(self, payload, source=ENTRY):
        """The page's chrome.webview.postMessage: a JSON value, or text sent as it is."""
        self.send("message", source, payload if isinstance(payload, str) else json.dumps(payload))

    def _read(self, deadline):
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.conn.settimeout(left)
            try:
                chunk = self.conn.recv(1 << 16)
            except (socket.timeout, OSError):
                return False
            if not chunk:
                return False
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        self.seen.append(json.loads(line))
        self.record.write(line.decode() + "\n")
        self.record.flush()
        return True

    def expect(self, predicate, what, timeout=20):
        """The next line from the cursor on that satisfies PREDICATE; the cursor moves past it."""
        deadline = time.monotonic() + timeout
        while True:
            while self.at < len(self.seen):
                item = self.seen[self.at]
                self.at += 1
                if predicate(item):
                    return item
            if not self._read(deadline):
                raise Stopped(f"no {what} within {timeout} s")

    def settle(self, seconds):
        """Everything that arrives within SECONDS, without moving the cursor."""
        deadline = time.monotonic() + seconds
        while self._read(deadline):
            pass
        return self.seen[self.at:]

    def call(self, method, timeout=20):
        return self.expect(lambda r: r[0] == "call" and r[1] == method, method, timeout)

    def answer(self, kind, timeout=20):
        return self.expect(lambda r: r[0] in (kind, "error"), f"answer to {kind}", timeout)

    def reply(self, ident, timeout=20):
        """The launcher's reply to the page's message ID: {id, ok, value}."""
        item = self.expect(lambda r: r[0] == "call" and r[1] == "ICoreWebView2::PostWebMessageAsJson"
                           and json.loads(r[2]).get("id") == ident, f"reply {ident}", timeout)
        return json.loads(item[2])

    def invoke(self, cmd, args, ident, timeout=20, source=ENTRY):
        self.message({"kind": "invoke", "cmd": cmd, "args": json.dumps(args), "id": ident}, source)
        return self.reply(ident, timeout)

    def calls(self, since=0):
        return [r for r in self.seen[since:] if r[0] == "call"]


class Case:
    """One start of the real launcher in a directory of its own, with the runtime's controller
    listening for it."""

    def __init__(self, test, name, env=None, files=(), locale=None):
        self.test, self.name = test, name
        self.dir = os.path.join(test.work, name)
        os.makedirs(self.dir)
        for f in (test.launcher, test.loader) + tuple(files):
            shutil.copy(f, self.dir)
        if locale:
            with open(os.path.join(self.dir, "locale.cfg"), "w") as f:
                f.write(locale)
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.out_path = os.path.join(self.dir, "out.txt")
        self.out = open(self.out_path, "w")
        environ = dict(os.environ, KESTRUM_WV2_DOUBLE_PORT=str(self.server.getsockname()[1]),
                       KESTRUM_WV2_SETUP_RUNTIME=test.runtime_folder_w, WINEDEBUG="-all,+msgbox")
        for variable in ("KESTRUM_WV2_DOUBLE_OLD", "KESTRUM_WV2_DOUBLE_FAIL", "KESTRUM_WV2_DOUBLE_HOLD"):
            environ.pop(variable, None)
        environ.update(env or {})
        self.proc = subprocess.Popen(["wine", os.path.basename(test.launcher)], cwd=self.dir, env=environ,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        self.link = None
        self.opened_before = len(test.opened())
        self.started = time.monotonic()

    def opened(self):
        """What the desktop's URL handler was asked to open since this start."""
        return self.test.opened()[self.opened_before:]

    def connect(self, timeout=60):
        """The runtime's link, once the loader has started it; none once the launcher has ended."""
        self.server.settimeout(0.2)
        deadline = time.monotonic() + timeout
        while self.link is None:
            try:
                conn, _ = self.server.accept()
                self.link = Link(conn, os.path.join(self.dir, "record.jsonl"))
            except socket.timeout:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise Stopped(f"the runtime never connected: {text_of(self.out_path)[-500:]}")
        return self.link

    def log(self):
        return text_of(os.path.join(self.dir, "patcher.log"))

    def failure_line(self):
        for line in self.log().splitlines():
            if FAILED in line:
                return re.sub(r"^\d+ ", "", line)
        return None

    def boxes(self):
        """The texts of the message boxes the launcher has opened, in order (wine's msgbox trace)."""
        found = re.findall(r'trace:msgbox:MSGBOX_OnInit L"(.*)"', text_of(self.out_path))
        return [re.sub(r'\\([nrt"\\]|[0-9a-f]{4})', unescape, text) for text in found]

    def wait_box(self):
        """The launcher's message box on the screen (named as the launcher's window, but smaller)."""
        if not wait_for(lambda: self.boxes(), timeout=30):
            raise Stopped("no message box")
        box = wait_for(lambda: next((w for w in lw.windows_named(TITLE)
                                     if lw.geometry(w).get("Width", 0) < 800), None), timeout=10)
        if box is None:
            raise Stopped("the message box is not on the screen")
        return box

    def answer_box(self, key):
        """Answers the open box with KEY: wine's box takes y for Yes, n for No, and Return for its
        default button."""
        r = run("xdotool", "windowactivate", "--sync", str(self.wait_box()), "key", key)
        if r.returncode != 0:
            raise Stopped(f"cannot answer the box: {r.stderr.strip()}")

    def exit_code(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        self.server.close()
        if self.link:
            self.link.settle(5)  # what is still on its way; the launcher is gone
            self.link.conn.close()
            self.link.record.close()
            unimplemented = sorted({r[1] for r in self.link.seen if r[0] == "call" and "(not implemented)" in r[2:]})
            check(not unimplemented, f"{self.name}: no call reached a method the runtime does not implement "
                                     f"{unimplemented or ''}")
            asked = {r[4] for r in self.link.seen if r[0] == "call" and r[1].endswith("::QueryInterface")}
            check(asked <= KNOWN_INTERFACES, f"{self.name}: the launcher asks for no interface the runtime has not "
                                             f"learnt {sorted(asked - KNOWN_INTERFACES) or ''}")


class Test:
    def __init__(self, launcher, runtime, setup, page, config):
        self.launcher = launcher
        self.loader = os.path.join(os.path.dirname(launcher), "WebView2Loader.dll")
        self.setup, self.page = setup, page
        with open(config) as f:
            self.config = json.load(f)
        # Each case's files, record and output stay in the working directory for a person to look at.
        self.work = os.path.join(os.getcwd(), "launcher-webview")
        shutil.rmtree(self.work, ignore_errors=True)
        folder = os.path.join(self.work, "runtime", VERSION)
        os.makedirs(os.path.join(folder, "EBWebView", "x64"))
        shutil.copy(runtime, os.path.join(folder, "EBWebView", "x64", "EmbeddedBrowserWebView.dll"))
        self.runtime_folder_w = windows_path(folder)
        self.registry = Registry(os.path.join(os.getcwd(), "launcher-webview-registry.json"))
        self.user_data = f"{local_app_data()}\\{self.config['appIdentifier']}\\WebView2"
        self.opened_path = os.path.join(self.work, "opened.txt")
        browser = os.path.join(self.work, "browser.sh")
        with open(browser, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{self.opened_path}"\n')
        os.chmod(browser, 0o755)
        # ShellExecute of a web address runs winebrowser, which runs the first program of this list.
        self.registry.set(BROWSER_KEY, "Browsers", "REG_SZ", browser)
        self.registry.delete(RUNTIME_KEY, "EBWebView")
        self.helpers = []
        if not window_manager():
            # Message boxes are answered through the window manager's activation.
            self.helpers.append(subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL))
            wait_for(window_manager, timeout=10)
        with open(os.path.join(page, "csp.txt")) as f:
            self.csp = f.read().strip()
        with open(os.path.join(page, "contract.json")) as f:
            self.contract = json.load(f)

    def install_runtime(self):
        self.registry.set(RUNTIME_KEY, "EBWebView", "REG_SZ", self.runtime_folder_w)

    def remove_runtime(self):
        self.registry.delete(RUNTIME_KEY, "EBWebView")

    def opened(self):
        return text_of(self.opened_path).splitlines()

    def close(self):
        self.registry.restore()
        for h in self.helpers:
            h.terminate()
            h.wait()
        if self.helpers:
            # Gone before the next test looks for a window manager: the display lets go of it a moment later.
            wait_for(lambda: not window_manager(), timeout=5)

    def case(self, name, body, **kwargs):
        """Runs BODY(case) against one start of the launcher; what stops it fails the case and the
        rest go on."""
        only = os.environ.get("KESTRUM_WV2_TEST_CASES")
        if only and name not in only.split(","):
            return
        print(f"--- {name}", flush=True)
        c = Case(self, name, **kwargs)
        try:
            body(c)
        except Stopped as e:
            check(False, f"{name}: {e}")
        finally:
            c.end()
            print(f"--- {name}: {time.monotonic() - c.started:.1f} s", flush=True)


# ---- the start-up

def check_folders(c):
    """Every start of the runtime gets the user-data folder the launcher chose, the loader's own
    later attempts included (it keeps the pointer the launcher passed)."""
    starts = [r for r in c.link.seen if r[0] == "call" and r[1] == "CreateWebViewEnvironmentWithOptionsInternal"]
    folders = [r[3] for r in starts]
    check(starts and all(f == c.test.user_data for f in folders),
          f"{c.name}: each of the runtime's {len(starts)} starts got the user-data folder {c.test.user_data}: {folders}")


def startup(c, newer=True, held=False, since=0):
    """The launcher's calls from the environment to the page's document, in order."""
    link = c.link
    start = link.call("CreateWebViewEnvironmentWithOptionsInternal", 60)
    check(start[4] == 0, f"{c.name}: the loader started the stand-in as an installed runtime (type {start[4]})")
    link.call("ICoreWebView2::AddScriptToExecuteOnDocumentCreated")
    if held:
        waiting = link.settle(0.5)
        check(not any(r[0] == "call" and r[1] == "ICoreWebView2::Navigate" for r in waiting),
              f"{c.name}: nothing is opened while the bridge script's completion is outstanding")
        link.send("complete-script")
    navigate = link.call("ICoreWebView2::Navigate")
    check(navigate[2] == ENTRY, f"{c.name}: the launcher opens the page's document {navigate[2]}")
    calls = link.calls(since)
    names = [r[1] for r in calls]

    def first(name):
        return names.index(name) if name in names else None

    order = ["CreateWebViewEnvironmentWithOptionsInternal", "ICoreWebView2Environment::CreateCoreWebView2Controller",
             "ICoreWebView2Controller::get_CoreWebView2", "ICoreWebView2::get_Settings"]
    at = [first(n) for n in order]
    check(None not in at and at == sorted(at), f"{c.name}: environment, controller, view, settings in that order")
    settings = SETTINGS + (NEWER_SETTINGS if newer else [])
    values = {r[1]: r[2:] for r in calls if r[1] in SETTINGS + NEWER_SETTINGS}
    check(set(values) == set(settings) and all(v == [False] for v in values.values()),
          f"{c.name}: the settings turned off: {sorted(values)}")
    optional = {"ICoreWebView2Controller2::put_DefaultBackgroundColor": [0, 0, 0, 0],
                "ICoreWebView2Controller4::put_AllowExternalDrop": [False]}
    made = {r[1]: r[2:] for r in calls if r[1] in optional}
    check(made == (optional if newer else {}),
          f"{c.name}: the newer controller's calls {'made' if newer else 'skipped'}: {made}")
    asked = {r[4]: r[3] for r in calls if r[1].endswith("::QueryInterface") and r[4] != "ICoreWebView2Environment"}
    want = "S_OK" if newer else "E_NOINTERFACE"
    check(set(asked) == KNOWN_INTERFACES - {"ICoreWebView2Environment"} and set(asked.values()) == {want},
          f"{c.name}: the optional interfaces asked for and {'given' if newer else 'refused'}: {asked}")
    settled = max(first(n) or 0 for n in settings + list(made))
    filter_at = first("ICoreWebView2::AddWebResourceRequestedFilter")
    check(filter_at is not None and calls[filter_at][2:] == [ORIGIN + "/*", 0] and settled < filter_at
          and names.count("ICoreWebView2::AddWebResourceRequestedFilter") == 1,
          f"{c.name}: after the settings, one filter for the page's origin: {calls[filter_at][2:] if filter_at else None}")
    handlers = [first(h) for h in HANDLERS]
    script, nav = first("ICoreWebView2::AddScriptToExecuteOnDocumentCreated"), names.index("ICoreWebView2::Navigate")
    check(None not in handlers and filter_at < min(handlers) and max(handlers) < script < nav,
          f"{c.name}: the seven handlers, then the bridge script, before the page is opened")
    shown = [first(n) for n in ("ICoreWebView2Controller::put_Bounds", "ICoreWebView2Controller::put_IsVisible",
                                "ICoreWebView2Controller::MoveFocus")]
    check(None not in shown and shown == sorted(shown) and at[1] < shown[0] and shown[-1] < nav
          and calls[shown[1]][2:] == [True],
          f"{c.name}: the view placed, shown and focused before the page is opened")
    check_folders(c)
    return calls


def load_document(c):
    link = c.link
    link.send("navigation-starting", ENTRY)
    check(link.answer("navigation-starting")[2] is False, f"{c.name}: the page's document may load")
    link.send("navigation-completed", 1, 0)
    link.answer("navigation-completed")


def ready(c, ident):
    c.link.message({"kind": "ready", "id": ident})
    return c.link.reply(ident)


# ---- the page's assets

def resource(link, uri):
    link.send("resource", uri)
    res = link.answer("resource")[1]
    headers = {}
    for line in res.get("headers", "").split("\r\n"):
        name, sep, value = line.partition(": ")
        if sep:
            headers[name] = value
    res["headers"] = headers
    res["body"] = base64.b64decode(res.get("body", ""))
    return res


def assets(c):
    link, test = c.link, c.test
    listed = {}
    with open(os.path.join(test.page, "assets.txt")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                path, source = line.split()
                listed[path] = source

    def secured(h):
        return (h.get("Content-Security-Policy") == test.csp and h.get("X-Content-Type-Options") == "nosniff"
                and h.get("Cache-Control") == "no-store")

    bad = []
    for path, source in listed.items():
        with open(os.path.join(REPO, source), "rb") as f:
            want = f.read()
        res = resource(link, f"{ORIGIN}/{path}")
        media = res["headers"].get("Content-Type", "")
        kind = TYPES[os.path.splitext(path)[1]]
        typed = media.split(";")[0] == kind and (not kind.startswith("text/") or "charset=utf-8" in media)
        if not (res.get("status") == 200 and res.get("reason") == "OK" and res["body"] == want and typed
                and secured(res["headers"])):
            bad.append((path, res.get("status"), media, len(res["body"]), len(want)))
    check(not bad, f"every one of the {len(listed)} assets of page/assets.txt comes byte for byte with its type, "
                   f"the CSP, nosniff and no-store {bad or ''}")
    with open(os.path.join(REPO, listed["index.html"]), "rb") as f:
        entry = f.read()
    for path in ("/", "/index.html?x=1#top", "/?lang=en", "/#news"):
        res = resource(link, ORIGIN + path)
        check(res.get("status") == 200 and res["body"] == entry, f"{path} is the page's entry ({res.get('status')})")
    for path in ("/missing.js", "/../etc/passwd", "/img/../index.html", "/%2e%2e/index.html", "/img/%2E%2E/main.js",
                 "/..%2fmain.js", "/img\\..\\index.html", "//index.html", "/index.html/",
                 "/INDEX.HTML", "/img/"):
        res = resource(link, ORIGIN + path)
        check(res.get("status") == 404 and not res["body"] and secured(res["headers"]),
              f"{path}: 404 with the security headers and no body ({res.get('status')} {res.get('reason')})")
    for uri in ("https://www.example.com/tracker.js", "https://kestrum.invalid.example/", "http://kestrum.invalid/index.html",
                "https://kestrum.invalidx/index.html", "https://kestrum.invalid:8443/index.html"):
        res = resource(link, uri)
        check(res.get("filtered") is False, f"{uri} is not the launcher's to answer (no filter matches)")


# ---- the bridge

def progress_after_ready(c):
    """Two patch sessions before the page is ready: their events wait for ready, then all come, in
    order."""
    link = c.link
    mark = len(link.seen)
    for ident, force in ((1, False), (2, True)):
        reply = link.invoke("start_patch", {"forceVerify": force}, ident)
        check(reply == {"id": ident, "ok": True, "value": "null"}, f"start_patch before ready answered {reply}")
        # The session fails at once here (no patch server resolves); the next starts once it has.
        wait_for(lambda: c.log().count("[ERROR] cannot connect") >= ident, timeout=30)
    link.settle(0.3)
    early = [r for r in link.calls(mark) if r[1] == "ICoreWebView2::PostWebMessageAsJson" and "events" in json.loads(r[2])]
    check(not early, f"no event reaches the page before it is ready ({len(early)} batches)")
    check(ready(c, 3) == {"id": 3, "ok": True, "value": "null"}, "ready answered")
    name = c.test.contract["progressEvent"]["name"]
    required = {m for m, k in c.test.contract["progressEvent"]["members"].items() if k == "required"}
    progress = []
    while [p["phase"] for p in progress].count("error") < 2:
        batch = link.expect(lambda r: r[0] == "call" and r[1] == "ICoreWebView2::PostWebMessageAsJson"
                            and "events" in json.loads(r[2]), "patch-progress events", 60)
        progress += [p for event, p in json.loads(batch[2])["events"] if event == name]
    phases = [p["phase"] for p in progress]
    check(all(required <= set(p) for p in progress) and phases[-1] == "error",
          f"after ready, both sessions' {name} events with the contract's members, each ending in its error: {phases}")
    host = urllib.parse.urlparse(c.test.config["patchBaseUrl"]).hostname
    check(host in progress[-1].get("message", ""), f"the error names the patch server: {progress[-1].get('message')}")


def commands(c):
    """Every command of page/contract.json, answered as a launcher with no reachable patch server
    answers it."""
    link, config = c.link, c.test.config
    cases = [
        ("get_status", {}, True, "null"),
        ("start_patch", {}, False, "forceVerify"),
        ("launch_game", {"instances": 1}, False, None),
        ("launch_game", {}, False, "instances"),
        ("launch_config", {}, False, None),
        ("open_link", {"link": "homepage"}, True, "null"),
        ("open_link", {"link": "discord"}, True, "null"),
        ("open_link", {"link": "news", "index": 0}, False, None),
        ("open_link", {"link": "file:///C:/windows/win.ini"}, False, None),
        ("open_link", {}, False, "link"),
        ("window_action", {"action": "drag"}, True, "null"),
        ("window_action", {"action": "maximize"}, False, None),
        ("request_close", {}, False, "force"),
    ]
    answered = set()
    for ident, (cmd, args, ok, value) in enumerate(cases, start=10):
        reply = link.invoke(cmd, args, ident, timeout=60)
        good = reply.get("ok") is ok and (value is None or value in reply.get("value", ""))
        check(good, f"{cmd} {json.dumps(args)}: {'ok' if ok else 'an error'}: {reply.get('value')}")
        answered.add(cmd)
    ui = json.loads(link.invoke("get_ui_config", {}, 30)["value"])
    check(set(c.test.contract["uiConfig"]) <= set(ui) and ui["language"] == "ro",
          f"get_ui_config has the contract's members, Romanian without a locale.cfg: {ui}")
    answered.add("get_ui_config")
    opened = wait_for(lambda: len(c.opened()) >= 2 and c.opened(), timeout=10)
    check(opened == [config["homepageUrl"], config["discordUrl"]],
          f"open_link reached the desktop's URL handler with the configuration's links: {opened}")

    # The launcher's question: other commands wait until it is answered; No keeps it running.
    link.message({"kind": "invoke", "cmd": "request_close", "args": json.dumps({"force": False}), "id": 40})
    c.wait_box()
    link.message({"kind": "invoke", "cmd": "get_status", "args": "{}", "id": 41})
    waiting = link.settle(0.5)
    check(not any(r[0] == "call" and r[1] == "ICoreWebView2::PostWebMessageAsJson" and json.loads(r[2]).get("id") == 41
                  for r in waiting), "while the question is open, other commands wait")
    c.answer_box("n")
    check(link.reply(40) == {"id": 40, "ok": True, "value": "null"} and link.reply(41, 60).get("ok") is True
          and c.proc.poll() is None, "answered No, request_close keeps the launcher, and the waiting command runs")
    answered.add("request_close")
    reply = link.invoke("window_action", {"action": "minimize"}, 42)
    check(reply.get("ok") is True, f"window_action minimize: {reply}")
    check(answered >= set(c.test.contract["commands"]),
          f"every command of the contract was tried: {sorted(set(c.test.contract['commands']) - answered) or 'yes'}")


def malformed(c):
    link = c.link
    for ident, message in ((50, {"kind": "invoke", "id": 50}),
                           (51, {"kind": "invoke", "cmd": "get_status", "id": 51}),
                           (52, {"kind": "invoked", "cmd": "get_status", "args": "{}", "id": 52}),
                           (53, {"kind": "invoke", "cmd": "no_such_command", "args": "{}", "id": 53}),
                           (54, {"kind": "invoke", "cmd": "start_patch", "args": "{not json", "id": 54}),
                           (55, {"kind": "invoke", "cmd": "start_patch", "args": "[]", "id": 55})):
        link.message(message)
        reply = link.reply(ident)
        check(reply.get("ok") is False and reply.get("value"), f"{json.dumps(message)} is refused: {reply.get('value')}")
    # Without an id there is nothing to answer: the launcher notes it and goes on.
    for text in ("][", '{"kind": "ready"}', '"ready"', '{"kind": "invoke", "cmd": "get_status", "args": {}, "id": 56}'):
        link.message(text)
    check(ready(c, 57).get("ok") is True and c.log().count("a malformed message from the page") == 4,
          "messages that cannot be read are logged, not answered, and the bridge goes on")


def other_origins(c):
    """Messages from anything but the page's own documents never reach the launcher: each of these
    asks it to close."""
    link = c.link
    sources = ("https://www.example.com/", "https://kestrum.invalid.evil/", "https://kestrum.invalidx/", "null",
               "http://kestrum.invalid/index.html", "https://kestrum.invalid", "", "file:///C:/index.html")
    for ident, source in enumerate(sources, start=60):
        link.message({"kind": "invoke", "cmd": "request_close", "args": json.dumps({"force": True}), "id": ident}, source)
    reply = ready(c, 70)
    replies = [json.loads(r[2]).get("id") for r in link.calls() if r[1] == "ICoreWebView2::PostWebMessageAsJson"]
    check(reply.get("ok") is True and c.proc.poll() is None and not set(range(60, 60 + len(sources))) & set(replies),
          f"messages from {len(sources)} other sources are ignored (another host, a longer name, null, http, ...)")


# ---- the policies

def policies(c):
    link = c.link
    for uri, cancelled in ((ENTRY, False), (ORIGIN + "/", False), (ENTRY + "?lang=en#top", False),
                           ("https://www.example.com/", True), ("file:///C:/windows/win.ini", True),
                           (ORIGIN + "/main.js", True), (ORIGIN + "/other.html", True), ("about:blank", True),
                           ("https://kestrum.invalid.example/index.html", True), ("http://kestrum.invalid/index.html", True),
                           ("javascript:alert(1)", True), ("data:text/html,hi", True)):
        link.send("navigation-starting", uri)
        got = link.answer("navigation-starting")[2]
        check(got is cancelled, f"a navigation to {uri} is {'cancelled' if cancelled else 'allowed'}")
    before = len(c.opened())
    link.send("new-window", "https://www.example.com/")
    check(link.answer("new-window")[2] is True, "a new window is handled")
    link.send("permission", ENTRY, 0)
    link.answer("permission")
    for kind in (1, 2, 3, 4, 6):
        link.send("permission", ENTRY, kind)
        check(link.answer("permission")[2] == PERMISSION_DENIED, f"permission kind {kind} is denied")
    check(len(c.opened()) == before, "the new window opened nothing")
    # A refused navigation ends cancelled, which is the policy at work; other failures are logged.
    link.send("navigation-completed", 0, OPERATION_CANCELED)
    link.answer("navigation-completed")
    link.send("navigation-completed", 0, CANNOT_CONNECT)
    link.answer("navigation-completed")
    log = wait_for(lambda: "could not be loaded" in c.log() and c.log(), timeout=5) or c.log()
    check(log.count("the page could not be loaded") == 1 and f"web error status {CANNOT_CONNECT}" in log,
          "a failed load is logged once, a cancelled one not")


def render_crash_reloads(c):
    link = c.link
    mark = len(link.seen)
    link.send("process-failed", GPU_EXITED)
    link.answer("process-failed")
    link.send("process-failed", RENDER_EXITED)
    link.answer("process-failed")
    link.settle(0.3)
    reloads = [r for r in link.calls(mark) if r[1] == "ICoreWebView2::Reload"]
    check(len(reloads) == 1 and c.proc.poll() is None,
          f"the GPU process is the runtime's business; the page's crash reloads it once ({len(reloads)})")
    check("the page's web process ended: reloading the page" in c.log(), "the reload is in patcher.log")
    link.send("navigation-starting", ENTRY)
    link.answer("navigation-starting")
    check(ready(c, 80).get("ok") is True, "the reloaded document's bridge is answered")


def close(c, code=0):
    c.link.message({"kind": "invoke", "cmd": "request_close", "args": json.dumps({"force": True}), "id": 99})
    c.link.call("ICoreWebView2Controller::Close")
    status = c.exit_code()
    check(status == code, f"request_close {{force: true}} ends the launcher with {status}")


# ---- the cases

def main_case(c):
    c.connect()
    startup(c, newer=True, held=True)
    shot = os.path.join(os.getcwd(), "launcher-webview.png")
    run("import", "-window", "root", shot)
    print(f"screenshot: {shot}")
    load_document(c)
    assets(c)
    progress_after_ready(c)
    commands(c)
    malformed(c)
    other_origins(c)
    policies(c)
    render_crash_reloads(c)
    close(c)


def old_runtime_case(c):
    c.connect()
    startup(c, newer=False)
    load_document(c)
    check(ready(c, 1).get("ok") is True, "old runtime: the bridge is answered")
    # The browser process gone, the whole view is made again from the runtime's start.
    mark = len(c.link.seen)
    c.link.send("process-failed", BROWSER_EXITED)
    c.link.answer("process-failed")
    startup(c, newer=False, since=mark)
    check("the browser web process ended: reloading the page" in c.log(), "the restart is in patcher.log")
    c.link.send("process-failed", RENDER_EXITED)
    status = c.exit_code()
    check(status == 1 and "ended again: closing the launcher" in c.log(),
          f"a second crash ends the launcher with 1 ({status}) and says why in patcher.log")


def high_dpi_case(c):
    c.connect()
    calls = startup(c)
    scale = 1.5
    width, height = int(960 * scale), int(520 * scale)
    bounds = {tuple(r[2:]) for r in calls if r[1] == "ICoreWebView2Controller::put_Bounds"}
    check(bounds == {(0, 0, width, height)}, f"at 144 DPI the view fills the {width} x {height} window: {bounds}")
    win = wait_for(lambda: next((w for w in lw.windows_named(TITLE)
                                 if lw.geometry(w).get("Width") == width), None), timeout=10)
    screen = run("xwininfo", "-root").stdout
    screen_w = int(re.search(r"Width: (\d+)", screen).group(1))
    screen_h = int(re.search(r"Height: (\d+)", screen).group(1))
    g = lw.geometry(win) if win else {}
    check(g.get("Height") == height and g.get("Absolute upper-left X") == (screen_w - width) // 2
          and g.get("Absolute upper-left Y") == (screen_h - height) // 2,
          f"the window is {g.get('Width')} x {g.get('Height')} at {g.get('Absolute upper-left X')},"
          f"{g.get('Absolute upper-left Y')}, centred on the {screen_w} x {screen_h} screen")
    shot = os.path.join(os.getcwd(), "launcher-webview-dpi.png")
    run("import", "-window", "root", shot)
    print(f"screenshot: {shot}")
    close(c)


def failing_case(step):
    def body(c):
        c.connect()
        if not wait_for(c.failure_line, timeout=30):
            raise Stopped(f"nothing logged: {text_of(c.out_path)[-300:]}")
        line = c.failure_line()
        check(line == "[ERROR] " + FAILED + STEP_FAILURES[step], f"{step} fails: {line}")
        c.answer_box("Return")
        status = c.exit_code()
        boxes = c.boxes()
        check(status == 1 and len(boxes) == 1 and STEP_FAILURES[step] in boxes[0],
              f"{step}: the message box said so, and once answered the launcher ended with {status}")
        if step in ("create", "environment"):
            c.link.settle(5)
            check_folders(c)
    return body


def missing_case(answer, offer, locale=None):
    """No runtime: the launcher offers a way forward before any window."""
    def body(c):
        c.wait_box()
        check([lw.geometry(w).get("Width", 0) < 800 for w in lw.windows_named(TITLE)] == [True],
              f"{c.name}: the box comes before any window of the launcher")
        c.answer_box(answer)
        status = c.exit_code()
        boxes = c.boxes()
        text = boxes[0] if boxes else ""
        english = locale is not None
        check("WebView2" in text and (text.isascii() if english else bool(re.search("[ăâîșşțţĂÂÎȘŞȚŢ]", text))),
              f"the offer names WebView2, in {'English' if english else 'Romanian'}: {text[:120]!r}")
        c.test.offers[(offer, english)] = text
        line = c.failure_line() or ""
        check(status == 1 and line.startswith("[ERROR] " + NOT_INSTALLED) and len(boxes) == 1,
              f"answered {answer}: ended with {status}, no second box, the log says: {line}")
        if offer == "download":
            opened = wait_for(c.opened, timeout=10) if answer == "y" else c.opened()
            check(opened == ([DOWNLOAD_PAGE] if answer == "y" else []),
                  f"answered {answer}: the download page {'opened' if answer == 'y' else 'not opened'}: {opened}")
        else:
            check(not os.path.exists(os.path.join(c.dir, "MicrosoftEdgeWebview2Setup.txt")),
                  "answered No, the installer was not run")
    return body


def setup_installs_case(c):
    c.answer_box("y")
    record_path = os.path.join(c.dir, "MicrosoftEdgeWebview2Setup.txt")
    if not wait_for(lambda: os.path.exists(record_path), timeout=30):
        raise Stopped("answered Yes, the installer was not run")
    c.connect()
    startup(c)
    record = text_of(record_path).splitlines()
    check(record == ["/silent\t/install"], f"the installer ran once, silent, and was waited for: {record}")
    check(len(c.boxes()) == 1, "no second box")
    load_document(c)
    check(ready(c, 1).get("ok") is True, "the page's bridge is answered")
    close(c)


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    test = Test(*sys.argv[1:])
    test.offers = {}
    try:
        test.install_runtime()
        test.case("main", main_case, env={"KESTRUM_WV2_DOUBLE_HOLD": "script"})
        test.case("old-runtime", old_runtime_case, env={"KESTRUM_WV2_DOUBLE_OLD": "1"})
        for step in STEP_FAILURES:
            test.case(f"fail-{step}", failing_case(step), env={"KESTRUM_WV2_DOUBLE_FAIL": step})
        test.registry.set(DESKTOP_KEY, "LogPixels", "REG_DWORD", 144)
        test.case("high-dpi", high_dpi_case)
        test.registry.put_back(DESKTOP_KEY, "LogPixels")

        test.remove_runtime()
        test.case("missing-no", missing_case("n", "download"))
        test.case("missing-en-yes", missing_case("y", "download", locale="en"), locale="en\n")
        test.case("setup-no", missing_case("n", "install"), files=[test.setup])
        if len(test.offers) == 3:
            check(len(set(test.offers.values())) == 3, "the offers differ by language and by whether the installer is there")
        test.case("setup-yes", setup_installs_case, files=[test.setup])
    finally:
        test.close()
    print(f"{len(lw.FAILURES)} failed" if lw.FAILURES else "all checks passed", flush=True)
    return 1 if lw.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
