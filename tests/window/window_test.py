#!/usr/bin/env python3
"""The launcher's real window on a real (virtual) display, driven as a user drives it.

Run inside `xvfb-run ... dbus-run-session` (see run_window_tests.sh): starts a window manager and a
compositor, then checks the release launcher with input events and window queries, and the
test-only automation build through WebKitWebDriver for what only the page can tell.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from launcher_window import (FAILURES, WebDriver, active_window, check, dialog_window, drag,  # noqa: E402
                             geometry, main_window, prop, run, start_desktop, wait_for, window_type,
                             windows_named, wm_state)

def page_tests(automation, env):
    """What only the page can tell: the policy, the origin lock, a command and an event round trip,
    and the Yes/No question, through the test-only automation build."""
    os.environ.update(env)
    wd = WebDriver(automation)
    try:
        check(wd.request("GET", f"/session/{wd.session}/url") == "app://launcher/index.html",
              "the page is served from the launcher's own scheme")
        eval_result = wd.run('try { eval("1"); return "ran"; } catch (e) { return "blocked"; }')
        check(eval_result == "blocked", "the content security policy arrives with the page (eval is refused)")
        check(wd.run("return window.open('https://example.com/') === null") is True, "window.open opens nothing")
        wd.run("location.href = 'https://example.com/'; return null")
        time.sleep(0.5)
        check(wd.run("return location.href") == "app://launcher/index.html", "the page cannot navigate away")
        check(wd.run("return Object.isFrozen(window.kestrum)") is True, "the bridge is frozen")

        ui = wd.run_async('const done = arguments[0];'
                          'kestrum.invoke("get_ui_config").then(done, (e) => done("error: " + e));')
        check(isinstance(ui, dict) and ui.get("serverName") == "Kestrum" and ui.get("previewMode") is False,
              f"a command round trip reaches the page ({ui})")
        bad = wd.run_async('const done = arguments[0];'
                           'kestrum.invoke("launch_game", {}).then(() => done("resolved"), (e) => done(e));')
        check(isinstance(bad, str) and bad.startswith("invalid arguments for command `launch_game`"),
              f"a malformed call is refused with a text ({bad})")
        event = wd.run_async(
            'const done = arguments[0];'
            'const off = kestrum.subscribe("patch-progress", (p) => { if (p.phase === "error") { off(); done(p); } });'
            'kestrum.invoke("start_patch", {forceVerify: false});')
        check(isinstance(event, dict) and event.get("action") == "Patcher error. Restart and try again.",
              "an event of the patch task reaches the page's subscriber")

        # The question: "No" keeps the launcher and answers the pending command with null.
        wd.run('window.__closeAnswer = "pending";'
               'kestrum.invoke("request_close", {force: false, question: "Close the test?"})'
               '.then((r) => { window.__closeAnswer = r; }, (e) => { window.__closeAnswer = "error " + e; });'
               'return null;')
        dialog = wait_for(dialog_window, timeout=10)
        check(dialog is not None, "request_close shows the question")
        if dialog:
            check("Kestrum" in prop(dialog, "WM_NAME"), "the question's caption is the server name")
            # Commands that arrive while the question is open wait for its answer.
            wd.run('window.__ui = "pending"; kestrum.invoke("get_ui_config").then(() => { window.__ui = "answered"; });'
                   'return null;')
            time.sleep(0.7)
            check(wd.run("return window.__ui") == "pending", "a command waits while the question is open")
            run("xdotool", "windowactivate", "--sync", str(dialog))
            run("xdotool", "key", "alt+n")
            check(wait_for(lambda: dialog_window() is None, timeout=10) is not None or dialog_window() is None,
                  "No closes the question")
            answer = wait_for(lambda: (lambda a: a if a != "pending" else None)(wd.run("return window.__closeAnswer")),
                              timeout=10)
            check(answer is None and wd.run("return window.__closeAnswer") is None,
                  "after No the launcher runs on and the command answers null")
            check(wait_for(lambda: wd.run("return window.__ui") == "answered", timeout=10) is not None,
                  "the waiting command runs after the answer")
    finally:
        wd.close()


def release_tests(launcher, game_dir):
    """The shipped program, as a user meets it: the window, the second start, dragging, closing."""
    env = dict(os.environ, PATCHER_GAME_DIR=game_dir)
    proc = subprocess.Popen([launcher], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wid = wait_for(lambda: main_window("Kestrum"), timeout=30)
        if not check(wid is not None, "the launcher opens its window"):
            return
        g = wait_for(lambda: (lambda g: g if g.get("Width") == 960 else None)(geometry(wid)), timeout=10) or geometry(wid)
        check(g.get("Width") == 960 and g.get("Height") == 520, f"the window is 960 x 520 ({g})")
        check(g.get("Depth") == 32, "the window has an alpha channel (transparent)")
        check(abs(g.get("Absolute upper-left X", 0) - (1280 - 960) // 2) <= 2 and
              abs(g.get("Absolute upper-left Y", 0) - (800 - 520) // 2) <= 2, f"the window is centred ({g})")
        motif = prop(wid, "_MOTIF_WM_HINTS")
        check("0x2, 0x0" in motif, f"the window has no frame ({motif})")
        hints = prop(wid, "WM_NORMAL_HINTS")
        check("minimum size: 960 by 520" in hints and "maximum size: 960 by 520" in hints,
              "the window cannot be resized")
        check("_NET_WM_ICON(CARDINAL)" in prop(wid, "_NET_WM_ICON"), "the window carries the launcher's icon")

        # Wait for the page to settle in its error state (no patch server here): it then closes at once.
        time.sleep(3)

        # Dragging from a part of the page that is not a button moves the window.
        x0, y0 = g["Absolute upper-left X"], g["Absolute upper-left Y"]
        drag(x0 + 600, y0 + 120, 6, 4)
        moved = wait_for(lambda: (lambda g2: g2 if g2.get("Absolute upper-left X") != x0 else None)(geometry(wid)),
                         timeout=5)
        check(moved is not None and moved["Absolute upper-left X"] - x0 == 60 and moved["Absolute upper-left Y"] - y0 == 40,
              f"the drag area moves the window with the pointer ({moved})")

        # A second start while minimised: the first window comes back, the second process ends with 0.
        run("xdotool", "windowminimize", "--sync", str(wid))
        check("Iconic" in wm_state(wid), "the window can be minimised")
        started = time.monotonic()
        second = subprocess.run([launcher], env=env, capture_output=True, text=True, timeout=30)
        check(second.returncode == 0, f"a second start ends with 0 ({second.returncode})")
        check(time.monotonic() - started < 10, "a second start ends at once")
        check(wait_for(lambda: "Normal" in wm_state(wid), timeout=10) is not None, "the first window is restored")
        check(wait_for(lambda: active_window() == wid, timeout=10) is not None, "the first window has the focus")
        check(len([w for w in windows_named("Kestrum") if "DIALOG" not in window_type(w)]) == 1,
              "the second start opened no window")

        # The close button of a page that is not busy closes at once, with status 0.
        g = geometry(wid)
        run("xdotool", "mousemove", str(g["Absolute upper-left X"] + 960 - 26 - 19),
            str(g["Absolute upper-left Y"] + 22 + 19))
        run("xdotool", "click", "1")
        try:
            code = proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, f"closing from the page ends the launcher with 0 ({code})")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def web_process_of(pid):
    r = run("pgrep", "-P", str(pid), "-f", "WebKitWebProcess")
    pids = [int(p) for p in r.stdout.split()]
    return pids[0] if pids else None


def crash_tests(launcher, game_dir):
    """A crashed page is loaded once more; a second crash ends the launcher with an error and a log
    line instead of leaving a dead window."""
    env = dict(os.environ, PATCHER_GAME_DIR=game_dir)
    proc = subprocess.Popen([launcher], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = os.path.join(game_dir, "patcher.log")
    try:
        first = wait_for(lambda: web_process_of(proc.pid), timeout=30)
        if not check(first is not None, "the page runs in a web process of the launcher"):
            return
        time.sleep(2)
        os.kill(first, 9)
        second = wait_for(lambda: (lambda p: p if p not in (None, first) else None)(web_process_of(proc.pid)),
                          timeout=20)
        check(second is not None and proc.poll() is None, "after a crash the page is loaded again")
        check(wait_for(lambda: os.path.exists(log) and "reloading the page" in open(log).read(), timeout=10)
              is not None, "the crash is written to the log")
        if second:
            time.sleep(2)
            os.kill(second, 9)
        try:
            code = proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            code = None
        check(code not in (None, 0), f"a second crash ends the launcher with an error ({code})")
        check(os.path.exists(log) and "closing the launcher" in open(log).read(), "the second crash is logged")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--automation", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    helpers = start_desktop()
    work = tempfile.mkdtemp(prefix="kestrum-window-")
    try:
        # No patch server: every session ends in the connection error, quickly.
        env = {"PATCHER_GAME_DIR": os.path.join(work, "automation")}
        os.makedirs(env["PATCHER_GAME_DIR"])
        page_tests(args.automation, env)
        os.makedirs(os.path.join(work, "release"))
        release_tests(args.launcher, os.path.join(work, "release"))
        os.makedirs(os.path.join(work, "crash"))
        crash_tests(args.launcher, os.path.join(work, "crash"))
        for name in ("automation", "release", "crash"):
            log = os.path.join(work, name, "patcher.log")
            if os.path.exists(log):
                shutil.copy(log, os.path.join(args.artifacts, f"patcher-{name}.log"))
    finally:
        for h in helpers:
            h.terminate()
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
