#!/usr/bin/env python3
"""The windowed launcher end to end, as a player meets it.

Run inside `xvfb-run ... dbus-run-session` (see run_launcher_e2e.sh). patch-publish builds signed
releases of a generated client, a private nginx serves them over HTTPS (whole files slowed down so
that a download lasts long enough to act on it), and the launcher, built with the test publisher's
configuration, patches a client directory, counts down and starts the stand-in game. The release
shell is driven by input events and window queries; the automation build through WebKitWebDriver
where only the page can tell (its captions). A window manager and a compositor make minimising,
restoring, focus and the transparent corners real.
"""
import argparse
import filecmp
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import launcher_window as lw  # noqa: E402  (checks, window queries, WebDriver, patchlab.sh)
from launcher_window import check, run, wait_for  # noqa: E402

STAND_IN = os.path.join(REPO, "scripts", "lib", "stand-in-game")
EXE = "Kestrum.exe"
GAME, SETTINGS_PROGRAM = "gameclient_x64_Release.exe", "config.exe"
# What the launcher or its players write into a client directory beside the published files.
LOCAL_FILES = {"stand-in-game.log", "locale.cfg"}

# Window coordinates of the page's controls (page/page.css): the close diamond, the start button,
# the settings link, and a spot that is no button (the drag area).
CLOSE, START, SETTINGS, DRAG = (915, 41), (823, 458), (172, 39), (600, 120)

READY_LINE = "Patch completed successfully"


def bash(script, env=None):
    """Runs SCRIPT with the shared nginx and sample-client helpers loaded; returns its output."""
    return lw.patchlab(script, env, timeout=120)


class Server:
    """The private nginx and the releases it serves under /live/."""

    def __init__(self, work, publish, key, ca_dir, tls_port, rate):
        self.trees = os.path.join(work, "trees")
        os.makedirs(self.trees)
        self.publish_bin, self.key = publish, key
        self.env = dict(os.environ, NGINX_TLS_CERT=os.path.join(ca_dir, "server.pem"),
                        NGINX_TLS_KEY=os.path.join(ca_dir, "server.key"), NGINX_TLS_PORT=str(tls_port),
                        NGINX_RATE=rate)
        self.prefix = None
        self.access_log = None

    def start(self):
        out = bash(f'start_nginx "{self.trees}" && echo "$NGINX_PREFIX"', self.env)
        self.prefix = out.splitlines()[-1]
        self.access_log = os.path.join(self.prefix, "logs", "access.log")

    def stop(self):
        if self.prefix:
            bash("stop_nginx", dict(self.env, NGINX_PREFIX=self.prefix))

    def mark(self):
        return len(self.requests_since(0))

    def requests_since(self, mark):
        if not self.access_log or not os.path.exists(self.access_log):
            return []
        with open(self.access_log) as f:
            return f.read().splitlines()[mark:]

    def publish(self, name, client, created, previous=None, launcher=None, version=None):
        cmd = [self.publish_bin, "build", "--client", client, "--out", os.path.join(self.trees, name),
               "--secret-key", self.key, "--created", str(created)]
        if previous:
            cmd += ["--previous", os.path.join(self.trees, previous)]
        if launcher:
            cmd += ["--launcher", launcher, "--launcher-version", version]
        subprocess.run(cmd, check=True, capture_output=True, timeout=120)

    def announce(self, name):
        subprocess.run([self.publish_bin, "status", "--tree", os.path.join(self.trees, name), "--secret-key",
                        self.key, "--state", "online", "--message-ro", "Serverul de test e pornit",
                        "--message-en", "The test server is up", "--news",
                        "15.12|Bine ati venit|Welcome|https://www.example.com/news/1"],
                       check=True, capture_output=True, timeout=60)

    def go_live(self, name):
        link = os.path.join(self.trees, "live")
        tmp = link + ".new"
        os.symlink(name, tmp)
        os.replace(tmp, link)


def stop_leftover_servers():
    """An earlier run that was killed (a test time-out) leaves its nginx daemon holding the fixed
    port: stop it by the pid file in that run's directory, and remove the directory."""
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        run_dir = os.path.join(tmp, name)
        pid_file = os.path.join(run_dir, "nginx", "nginx.pid")
        if not name.startswith("kestrum-e2e-") or not os.path.exists(pid_file):
            continue
        try:
            pid = int(text_of(pid_file).strip())
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if run_dir.encode() in f.read():
                    os.kill(pid, 15)
        except (ValueError, OSError):
            pass
        shutil.rmtree(run_dir, ignore_errors=True)


def launcher_env(game_dir):
    env = dict(os.environ, PATH=STAND_IN + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
    env.pop("PATCHER_GAME_DIR", None)
    if game_dir:
        env["PATCHER_GAME_DIR"] = game_dir
    return env


class Launcher:
    """One start of a launcher program, with its output kept beside the test's artifacts."""

    def __init__(self, exe, game_dir, output):
        self.out = open(output, "a")
        self.proc = subprocess.Popen([exe], env=launcher_env(game_dir), stdout=self.out, stderr=subprocess.STDOUT)

    def exit_code(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


def text_of(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def game_starts(client_dir):
    """The stand-in game's starts in CLIENT_DIR: (program, working directory, pid, arguments)."""
    return [tuple(line.split("\t")) for line in text_of(os.path.join(client_dir, "stand-in-game.log")).splitlines()]


def same_tree(expected, actual):
    """Whether ACTUAL holds exactly EXPECTED's files, byte for byte, besides LOCAL_FILES."""
    want, have = set(), set()
    for base, out in ((expected, want), (actual, have)):
        for d, _, files in os.walk(base):
            for f in files:
                out.add(os.path.relpath(os.path.join(d, f), base))
    if not os.path.isdir(actual) or want != have - LOCAL_FILES:
        return False
    return all(filecmp.cmp(os.path.join(expected, p), os.path.join(actual, p), shallow=False) for p in want)


def launcher_window(timeout=30):
    return wait_for(lambda: lw.main_window("Kestrum"), timeout=timeout)


def origin(wid):
    g = lw.geometry(wid)
    return g.get("Absolute upper-left X", 0), g.get("Absolute upper-left Y", 0)


def click(wid, spot, control=False):
    x0, y0 = origin(wid)
    x, y = str(x0 + spot[0]), str(y0 + spot[1])
    if control:
        run("xdotool", "mousemove", x, y, "sleep", "0.1", "keydown", "Control_L", "click", "1", "keyup", "Control_L")
    else:
        run("xdotool", "mousemove", x, y, "sleep", "0.1", "click", "1")


def downloading(server, mark):
    return any(" /live/files/" in line for line in server.requests_since(mark))


def answer_question(key):
    dialog = wait_for(lw.dialog_window, timeout=10)
    if not check(dialog is not None, "closing while downloading asks first"):
        return False
    check("Kestrum" in lw.prop(dialog, "WM_NAME"), "the question's caption is the server name")
    run("xdotool", "windowactivate", "--sync", str(dialog))
    run("xdotool", "key", key)
    return check(wait_for(lambda: lw.dialog_window() is None, timeout=10) is not None, f"{key} answers the question")


# --- screenshots -------------------------------------------------------------------------------

def screenshot(path_png):
    """The whole screen as (width, height, rgb bytes), also saved as a PNG."""
    ppm = path_png[:-4] + ".ppm"
    run("import", "-window", "root", "-depth", "8", ppm, timeout=30)
    with open(ppm, "rb") as f:
        data = f.read()
    os.remove(ppm)
    # P6, width, height, maximum, then the raster; the header's fields are separated by white space.
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    width, height = int(fields[1]), int(fields[2])
    if fields[0] != b"P6" or fields[3] != b"255":
        raise RuntimeError(f"unexpected screenshot format {fields}")
    raster = data[pos + 1:pos + 1 + width * height * 3]
    write_png(path_png, width, height, raster)
    return width, height, raster


def write_png(path, width, height, rgb):
    rows = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def pixel(shot, x, y):
    width, _, raster = shot
    i = (y * width + x) * 3
    return tuple(raster[i:i + 3])


def near(a, b, tolerance=12):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def page_painted(wid, path):
    """Whether the middle of the window shows the page rather than the desktop behind it."""
    x0, y0 = origin(wid)
    shot = screenshot(path)
    return not near(pixel(shot, x0 + 480, y0 + 260), pixel(shot, x0 - 20, y0 - 20), 40)


def check_transparent_corners(wid, path):
    """The page is drawn with rounded corners through which the desktop shows."""
    x0, y0 = origin(wid)
    shot = screenshot(path)
    desktop = pixel(shot, x0 - 20, y0 - 20)
    corners = [(x0 + 1, y0 + 1), (x0 + 958, y0 + 1), (x0 + 1, y0 + 518), (x0 + 958, y0 + 518)]
    inside = [(x0 + 12, y0 + 12), (x0 + 947, y0 + 507), (x0 + 480, y0 + 260), (x0 + 480, y0 + 12)]
    # Without a compositor the corners would be black, as black as nothing the desktop shows here.
    check(not near(desktop, (0, 0, 0), 40), f"the desktop around the window is not black ({desktop})")
    check(all(near(pixel(shot, x, y), desktop) for x, y in corners),
          f"the desktop shows through the four corners ({[pixel(shot, x, y) for x, y in corners]})")
    check(all(not near(pixel(shot, x, y), desktop, 40) for x, y in inside),
          "the page is painted inside the rounded corners and in the middle "
          f"({[pixel(shot, x, y) for x, y in inside]})")


# --- scenarios -----------------------------------------------------------------------------------

class Run:
    def __init__(self, args, work, server, sample):
        self.args, self.work, self.server, self.sample = args, work, server, sample

    def fresh_dir(self, name, english=False):
        d = os.path.join(self.work, name)
        os.makedirs(os.path.join(d, "client"))
        if english:
            # The game's language file chooses the page's language.
            with open(os.path.join(d, "client", "locale.cfg"), "w") as f:
                f.write("1252 en\n")
        return d

    def start(self, exe, game_dir, name):
        return Launcher(exe, game_dir, os.path.join(self.args.artifacts, f"{name}.out"))

    def keep_log(self, game_dir, name):
        for log in ("patcher.log", "swapling.log"):
            if os.path.exists(os.path.join(game_dir, log)):
                shutil.copy(os.path.join(game_dir, log), os.path.join(self.args.artifacts, f"{name}-{log}"))

    def fresh_client(self):
        """Patches at load, counts down, starts one game in the client directory and ends with 0."""
        d = self.fresh_dir("fresh")
        client = os.path.join(d, "client")
        mark = self.server.mark()
        launcher = self.start(self.args.launcher, d, "fresh")
        try:
            wid = launcher_window()
            if not check(wid is not None, "fresh client: the window appears"):
                return
            check(wait_for(lambda: downloading(self.server, mark), timeout=30) is not None,
                  "fresh client: the page patches at load (whole files are fetched)")
            ready = wait_for(lambda: READY_LINE in text_of(os.path.join(d, "patcher.log")), timeout=90)
            ready_at = time.monotonic()
            if not check(ready is not None, "fresh client: the patch completes"):
                return
            check(same_tree(self.sample, client), "fresh client: the client is the release, byte for byte")
            # The page has shown the ready state by now; the countdown is running.
            time.sleep(0.5)
            check_transparent_corners(wid, os.path.join(self.args.artifacts, "ready.png"))
            starts = wait_for(lambda: game_starts(client), timeout=30)
            started_after = time.monotonic() - ready_at
            if not check(starts is not None, "fresh client: the countdown starts the game"):
                return
            check(started_after >= self.args.countdown - 1.0,
                  f"fresh client: the game starts when the {self.args.countdown} s countdown runs out "
                  f"({started_after:.1f} s after ready)")
            program, cwd, _, arguments = starts[0]
            check(program == GAME and cwd == client and arguments == "--e2e",
                  f"fresh client: the game runs in the client directory with its parameters ({starts[0]})")
            code = launcher.exit_code(30)
            check(code == 0, f"fresh client: with closeAfterLaunch the launcher ends with 0 ({code})")
            time.sleep(1)
            check(len(game_starts(client)) == 1, f"fresh client: one game process started ({game_starts(client)})")
        finally:
            launcher.end()
            self.keep_log(d, "fresh")

    def unreachable_then_retry(self):
        """The page's own words for a lost connection; retry, once the server is back, goes through
        checking and downloading to ready; then the settings link and a Control-click on play."""
        d = self.fresh_dir("retry", english=True)
        client = os.path.join(d, "client")
        saved = dict(os.environ)
        os.environ.update(launcher_env(d))
        wd = lw.WebDriver(self.args.automation)
        os.environ.clear()
        os.environ.update(saved)
        launcher_pids = [int(p) for p in run("pgrep", "-P", str(wd.driver.pid)).stdout.split()]
        try:
            phase = lambda: wd.run("return document.querySelector('.fereastra').dataset.phase")  # noqa: E731
            words = lambda: wd.run("return ['.cuvant', '.indiciu', '.start-text']"  # noqa: E731
                                   ".map((s) => document.querySelector(s).textContent)")
            if not check(wait_for(lambda: phase() == "error", timeout=40) is not None,
                         "server unreachable: the page shows an error"):
                return
            shown = words()
            check(shown == ["CONNECTION LOST", "check your internet", "RETRY"],
                  f"server unreachable: the connection-lost wording and \"check your internet\" ({shown})")

            self.server.start()
            wd.run("""
                const root = document.querySelector('.fereastra');
                const text = (s) => document.querySelector(s).textContent;
                window.__seen = [];
                const note = () => {
                  const now = [root.dataset.phase, text('.cuvant'), text('.eticheta'), root.dataset.countdown || '']
                    .join('|');
                  if (window.__seen[window.__seen.length - 1] !== now) window.__seen.push(now);
                };
                new MutationObserver(note).observe(root, {attributes: true, childList: true, characterData: true,
                                                          subtree: true});
                note();
                return null;""")
            wid = lw.main_window("Kestrum")
            click(wid, START)
            ready = wait_for(lambda: phase() == "ready", timeout=90)
            seen = wd.run("return window.__seen")
            with open(os.path.join(self.args.artifacts, "retry-captions.txt"), "w") as f:
                f.write("\n".join(seen) + "\n")
            if not check(ready is not None, "retry: the page reaches ready"):
                return
            first = {}
            for i, entry in enumerate(seen):
                first.setdefault(entry.split("|")[0], (i, entry))
            order = [first.get(p, (None, ""))[0] for p in ("checking", "downloading", "ready")]
            check(None not in order and order == sorted(order),
                  f"retry: the captions move through checking and downloading to ready ({order})")
            check(first.get("checking", (0, ""))[1].startswith("checking|CHECKING|UPDATING")
                  and first.get("downloading", (0, ""))[1].startswith("downloading|DOWNLOADING|UPDATING")
                  and any(e.startswith("ready|VERIFIED|READY TO PLAY|") for e in seen),
                  "retry: each phase has its caption")
            check(any(e.endswith(f"|{self.args.countdown}") for e in seen if e.startswith("ready|")),
                  f"retry: ready starts the {self.args.countdown} s countdown")
            check(same_tree(self.sample, client), "retry: the client is the release, byte for byte")

            # Inside the countdown: the settings program, then two clients at once.
            click(wid, SETTINGS)
            settings = wait_for(lambda: [s for s in game_starts(client) if s[0] == SETTINGS_PROGRAM], timeout=10)
            check(settings is not None and len(settings) == 1 and settings[0][1] == client,
                  f"the settings link starts the settings program in the client directory ({settings})")
            click(wid, START, control=True)
            games = wait_for(lambda: (lambda g: g if len(g) >= 2 else None)(
                [s for s in game_starts(client) if s[0] == GAME]), timeout=10)
            time.sleep(1)
            games = [s for s in game_starts(client) if s[0] == GAME]
            check(len(games) == 2 and len({s[2] for s in games}) == 2,
                  f"Control-click on play starts two game processes ({games})")
            check(wait_for(lambda: all(not os.path.exists(f"/proc/{p}") for p in launcher_pids), timeout=20)
                  is not None, "after the launch the launcher closes")
        finally:
            wd.close()
            self.keep_log(d, "retry")

    def close_while_downloading(self):
        """The question while busy: No keeps the download going; Yes ends the launcher, and the
        next start completes the client."""
        for answer in ("no", "yes"):
            d = self.fresh_dir(f"close-{answer}")
            client = os.path.join(d, "client")
            log = os.path.join(d, "patcher.log")
            mark = self.server.mark()
            launcher = self.start(self.args.launcher, d, f"close-{answer}")
            try:
                wid = launcher_window()
                if not check(wid is not None, f"close ({answer}): the window appears"):
                    continue
                if not check(wait_for(lambda: downloading(self.server, mark), timeout=30) is not None,
                             f"close ({answer}): the download is running"):
                    continue
                time.sleep(0.5)
                click(wid, CLOSE)
                asked_while_busy = READY_LINE not in text_of(log)
                if not answer_question("alt+n" if answer == "no" else "alt+y"):
                    continue
                if answer == "no":
                    check(asked_while_busy and launcher.proc.poll() is None,
                          "close, No: the launcher runs on")
                    check(wait_for(lambda: READY_LINE in text_of(log), timeout=90) is not None
                          and same_tree(self.sample, client), "close, No: the download finishes")
                    code = launcher.exit_code(30)
                    check(code == 0, f"close, No: the game starts and the launcher ends with 0 ({code})")
                    continue
                code = launcher.exit_code(15)
                check(code == 0 and READY_LINE not in text_of(log),
                      f"close, Yes: the launcher ends with 0 in the middle of the download ({code})")
                check(not same_tree(self.sample, client), "close, Yes: the client is not complete yet")
                launcher.end()
                mark = self.server.mark()
                launcher = self.start(self.args.launcher, d, "close-yes-again")
                check(wait_for(lambda: READY_LINE in text_of(log), timeout=90) is not None
                      and same_tree(self.sample, client), "close, Yes: the next start completes the client")
                check(any('"bytes=' in line for line in self.server.requests_since(mark)),
                      "close, Yes: the next start resumes what was downloaded with Range requests")
                code = launcher.exit_code(30)
                check(code == 0, f"close, Yes: the next start ends with 0 after launching ({code})")
            finally:
                launcher.end()
                self.keep_log(d, f"close-{answer}")

    def minimised_and_dragged(self):
        """While patching: a second start restores the minimised window; the drag area moves it."""
        d = self.fresh_dir("second-start")
        mark = self.server.mark()
        launcher = self.start(self.args.launcher, d, "second-start")
        try:
            wid = launcher_window()
            if not check(wid is not None, "second start: the window appears"):
                return
            wait_for(lambda: downloading(self.server, mark), timeout=30)
            run("xdotool", "windowminimize", "--sync", str(wid))
            check("Iconic" in lw.wm_state(wid), "second start: the window is minimised")
            second = subprocess.run([self.args.launcher], env=launcher_env(d), capture_output=True, timeout=30)
            check(second.returncode == 0, f"second start: the second process ends with 0 ({second.returncode})")
            check(wait_for(lambda: "Normal" in lw.wm_state(wid), timeout=10) is not None,
                  "second start: the minimised window is restored")
            check(wait_for(lambda: lw.active_window() == wid, timeout=10) is not None,
                  "second start: the restored window has the focus")

            x0, y0 = origin(wid)
            lw.drag(x0 + DRAG[0], y0 + DRAG[1], 5, 3)
            moved = wait_for(lambda: (lambda o: o if o != (x0, y0) else None)(origin(wid)), timeout=5)
            check(moved == (x0 + 50, y0 + 30), f"the drag area moves the window ({(x0, y0)} -> {moved})")
            check(wait_for(lambda: READY_LINE in text_of(os.path.join(d, "patcher.log")), timeout=90) is not None,
                  "second start: the patch completes")
            code = launcher.exit_code(30)
            check(code == 0, f"second start: the launcher ends with 0 after launching ({code})")
        finally:
            launcher.end()
            self.keep_log(d, "second-start")

    def self_update(self):
        """A newer launcher published: the running one hands over and goes away, swapling swaps the
        executable, and the new launcher shows its page, patches and starts the game."""
        d = self.fresh_dir("self-update")
        client = os.path.join(d, "client")
        exe = os.path.join(d, EXE)
        shutil.copy(self.args.launcher, exe)
        shutil.copy(self.args.swapling, os.path.join(d, "swapling.exe"))
        staged = os.path.join(self.work, "newer", EXE)
        os.makedirs(os.path.dirname(staged))
        shutil.copy(self.args.newer, staged)
        self.server.publish("r2", self.sample, 200, previous="r1", launcher=staged, version="2.0.0")
        self.server.go_live("r2")

        # Started from its own directory, as a player starts it: no PATCHER_GAME_DIR.
        launcher = self.start(exe, None, "self-update")
        new_pid = None
        try:
            old_window = launcher_window()
            if not check(old_window is not None, "self-update: the window appears"):
                return
            code = launcher.exit_code(60)
            check(code == 0, f"self-update: the launcher hands over and ends with 0 ({code})")
            check(wait_for(lambda: not any(f"= {launcher.proc.pid}" in lw.prop(w, "_NET_WM_PID")
                                           for w in lw.windows_named("Kestrum")), timeout=10) is not None,
                  "self-update: its window goes away")
            new_pid = wait_for(lambda: running_from(exe, exclude=launcher.proc.pid), timeout=30)
            if not check(new_pid is not None, "self-update: swapling starts the new launcher"):
                return
            check(filecmp.cmp(exe, self.args.newer, shallow=False), "self-update: the executable is the newer one")
            leftovers = sorted(set(os.listdir(d)) - {EXE, "swapling.exe", "client", ".patcher", "patcher.log",
                                                     "swapling.log"})
            check(leftovers == [], f"self-update: no backup is left ({leftovers})")
            # The X server may hand the new window the old one's id: tell them apart by their process.
            new_window = wait_for(lambda: (lambda w: w if w and f"= {new_pid}" in lw.prop(w, "_NET_WM_PID") else None)(
                lw.main_window("Kestrum")), timeout=30)
            if check(new_window is not None, "self-update: the new launcher shows its window"):
                check(wait_for(lambda: page_painted(new_window, os.path.join(self.args.artifacts, "self-update.png")),
                               timeout=15) is not None, "self-update: the new window shows the page")
            check(wait_for(lambda: READY_LINE in text_of(os.path.join(d, "patcher.log")), timeout=90) is not None
                  and same_tree(self.sample, client), "self-update: the new launcher patches the client")
            check(wait_for(lambda: game_starts(client), timeout=30) is not None,
                  "self-update: the new launcher starts the game")
            check(wait_for(lambda: not os.path.exists(f"/proc/{new_pid}"), timeout=30) is not None,
                  "self-update: the new launcher then ends")
        finally:
            launcher.end()
            if new_pid and os.path.exists(f"/proc/{new_pid}"):
                os.kill(new_pid, 9)
            self.keep_log(d, "self-update")


def running_from(exe, exclude):
    target = os.path.realpath(exe)
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == exclude:
            continue
        try:
            if os.readlink(f"/proc/{name}/exe") == target:
                return int(name)
        except OSError:
            continue
    return None


def main():
    parser = argparse.ArgumentParser()
    for name in ("launcher", "automation", "newer", "swapling", "publish", "key", "ca-dir", "artifacts"):
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--tls-port", type=int, required=True)
    parser.add_argument("--countdown", type=int, required=True, help="the test configuration's autoLaunchSeconds")
    parser.add_argument("--only", default="", help="comma-separated scenarios to run (default: all)")
    args = parser.parse_args()
    shutil.rmtree(args.artifacts, ignore_errors=True)
    os.makedirs(args.artifacts)

    helpers = lw.start_desktop()
    stop_leftover_servers()
    work = tempfile.mkdtemp(prefix="kestrum-e2e-")
    server = Server(work, args.publish, args.key, args.ca_dir, args.tls_port, rate="1m")
    try:
        sample = os.path.join(work, "sample")
        bash(f'make_sample_client "{sample}" 8')
        server.publish("r1", sample, 100)
        server.announce("r1")
        server.go_live("r1")
        scenarios = Run(args, work, server, sample)
        only = set(filter(None, args.only.split(",")))
        # The server is down for the first run, which starts it; the self-update publishes a
        # newer launcher, so it comes last.
        for name in ("unreachable_then_retry", "fresh_client", "close_while_downloading", "minimised_and_dragged",
                     "self_update"):
            if not only or name in only:
                getattr(scenarios, name)()
            if server.prefix is None:
                server.start()
    finally:
        server.stop()
        for h in helpers:
            h.terminate()
        shutil.rmtree(work, ignore_errors=True)
    if lw.FAILURES:
        print(f"{len(lw.FAILURES)} check(s) failed", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
