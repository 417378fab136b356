"""What the launcher's window test, its end-to-end test and its benchmark share: checks that are
counted, waiting, window queries on the X display (xdotool, xprop, xwininfo), a desktop to put the
window on, a WebDriver client for the automation build, and the shell helpers of
scripts/lib/patchlab.sh. The scripts put this folder on sys.path.
"""
import json
import os
import socket
import subprocess
import time
import urllib.request

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PATCHLAB = os.path.join(REPO, "scripts", "lib", "patchlab.sh")

# What failed, for the script's exit status: check() counts, it does not stop the run.
FAILURES = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        FAILURES.append(what)
    return condition


def run(*args, timeout=10):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout)


def wait_for(predicate, timeout=20.0, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def windows_named(name):
    r = run("xdotool", "search", "--onlyvisible", "--name", f"^{name}$")
    return [int(w) for w in r.stdout.split()] if r.returncode == 0 else []


def prop(wid, name):
    return run("xprop", "-id", str(wid), name).stdout.strip()


def geometry(wid):
    out = run("xwininfo", "-id", str(wid)).stdout
    fields = {}
    for line in out.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height", "Depth"):
            if line.startswith(key + ":"):
                fields[key] = int(line.split(":")[1])
    return fields


def window_type(wid):
    return prop(wid, "_NET_WM_WINDOW_TYPE")


def main_window(name):
    for wid in windows_named(name):
        if "DIALOG" not in window_type(wid):
            return wid
    return None


def dialog_window():
    r = run("xdotool", "search", "--onlyvisible", "--name", ".")
    for w in r.stdout.split():
        if "_NET_WM_WINDOW_TYPE_DIALOG" in window_type(w):
            return int(w)
    return None


def wm_state(wid):
    return prop(wid, "WM_STATE")


def active_window():
    out = run("xprop", "-root", "_NET_ACTIVE_WINDOW").stdout
    try:
        return int(out.split("#")[1].split(",")[0].strip(), 16)
    except (IndexError, ValueError):
        return None


def start_desktop():
    """A window manager and then a compositor on the display: minimising, restoring, focus and
    transparency as on a desktop. Returns their processes, to terminate at the end."""
    helpers = [subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    time.sleep(0.5)
    helpers.append(subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return helpers


class WebDriver:
    """The little of the WebDriver protocol these tests need, over plain HTTP."""

    def __init__(self, binary):
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        sock.close()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self._try("GET", "/status"), timeout=10)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]

    def _try(self, method, path):
        try:
            return self.request(method, path) is not None or True
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return json.loads(resp.read())["value"]

    def run(self, script, *args):
        return self.request("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.request("POST", f"/session/{self.session}/execute/async", {"script": script, "args": list(args)})

    def close(self):
        try:
            self.request("DELETE", f"/session/{self.session}", timeout=10)
        except OSError:
            pass
        self.driver.terminate()
        self.driver.wait(timeout=10)


def drag(x, y, step_x, step_y, steps=10):
    """Presses the first button at (x, y) and moves the pointer STEPS times by (step_x, step_y)
    before letting go, as a hand does."""
    run("xdotool", "mousemove", str(x), str(y))
    run("xdotool", "mousedown", "1")
    time.sleep(0.3)
    for step in range(1, steps + 1):
        run("xdotool", "mousemove", str(x + step_x * step), str(y + step_y * step))
        time.sleep(0.03)
    run("xdotool", "mouseup", "1")


def patchlab(script, env=None, timeout=None):
    """Runs SCRIPT with scripts/lib/patchlab.sh loaded (nginx, the sample client); returns its output."""
    r = subprocess.run(["bash", "-c", 'source "$0"; ' + script, PATCHLAB], env=env, capture_output=True, text=True,
                       timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"{script}: {r.stderr.strip()}")
    return r.stdout.strip()
