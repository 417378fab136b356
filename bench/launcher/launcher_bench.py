#!/usr/bin/env python3
"""The launcher's window against Debian's chromium showing the same page in app mode, side by side
in one virtual display (run inside xvfb-run + dbus-run-session by bench/run_launcher.sh).

Per round, interleaved: the launcher (the release program with the benchmark publisher's
configuration, patching an installed client from a private nginx) and chromium (the page served by
this script over loopback HTTP with the launcher's policy, its commands carried by
bench/launcher/bridge.js), each from a cold start to an idle ready window:
- start to the page's first command (the launcher: get_ui_config opening the client's "locale.cfg",
  its second open after the one before the window; chromium: the first command request reaching
  this script's server);
- start to the first painted frame (three screen points show the settled page's colours; sampled
  from the X server every few milliseconds);
- proportional set size of the program and all its processes, 5 s after the page settled;
- CPU time and wakeups (context switches) of all its processes over 30 s of the idle ready window,
  with the busiest threads by name.
Then, once: a 1 GiB install in the launcher that WebKitWebDriver can drive, with pointer moves
every 200 ms; the delay until the page handles each move, and how long after the session's final
state is written the page shows 100 %.
"""
import argparse
import ctypes
import http.server
import json
import os
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import launcher_window as lw  # noqa: E402  (window queries, WebDriver, patchlab.sh)

READY_LINE = "Patch completed successfully"
# Where the page's background shows on both windows (chromium draws its own title bar above the page).
POINTS = [(480, 300), (700, 200), (250, 330)]
CLK_TCK = os.sysconf("SC_CLK_TCK")


class Screen:
    """Single pixels of the composited screen, straight from the X server."""

    def __init__(self):
        x = self.x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.c_void_p
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetPixel.restype = ctypes.c_ulong
        x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.dpy = x.XOpenDisplay(None)
        self.root = x.XDefaultRootWindow(self.dpy)

    def pixel(self, px, py):
        image = self.x.XGetImage(self.dpy, self.root, px, py, 1, 1, ctypes.c_ulong(-1).value, 2)
        if not image:
            return (0, 0, 0)
        v = self.x.XGetPixel(image, 0, 0)
        self.x.XDestroyImage(image)
        return ((v >> 16) & 255, (v >> 8) & 255, v & 255)


class PaintWatch:
    """Samples POINTS (relative to the window's expected place) from a thread until stopped."""

    def __init__(self, screen, origin):
        self.screen, self.origin = screen, origin
        self.samples = []
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        last = None
        while not self.stopped:
            now = time.monotonic()
            values = tuple(self.screen.pixel(self.origin[0] + x, self.origin[1] + y) for x, y in POINTS)
            if values != last:
                self.samples.append((now, values))
                last = values
            time.sleep(0.004)

    def first_settled(self):
        """The first time every point showed (near enough) the colour it settled on."""
        self.stopped = True
        self.thread.join()
        final = self.samples[-1][1]
        close = lambda a, b: all(abs(p - q) <= 24 for p, q in zip(a, b))  # noqa: E731
        for t, values in self.samples:
            if all(close(v, f) for v, f in zip(values, final)):
                return t
        return None


class FirstOpen:
    """The time a file named NAME in DIRECTORY is opened for the NTH time (inotify)."""

    MASK = 0x20  # IN_OPEN

    def __init__(self, directory, name, nth=1):
        os.makedirs(directory, exist_ok=True)
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        libc.inotify_add_watch(self.fd, directory.encode(), self.MASK)
        self.name, self.when, self.when_wall, self.stop = name.encode(), None, None, False
        self.left = nth
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.when is None and not self.stop:
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if not ready:
                continue
            now, wall = time.monotonic(), time.time()
            data = os.read(self.fd, 65536)
            pos = 0
            while pos < len(data):
                _, _, _, length = struct.unpack_from("iIII", data, pos)
                name = data[pos + 16:pos + 16 + length].rstrip(b"\0")
                pos += 16 + length
                if name == self.name and self.when is None:
                    self.left -= 1
                    if self.left == 0:
                        self.when, self.when_wall = now, wall

    def close(self):
        self.stop = True
        self.thread.join()
        os.close(self.fd)


class FirstMove(FirstOpen):
    """The time a file named NAME is first renamed into DIRECTORY (the session's final state is
    written so, just before its final event)."""

    MASK = 0x80  # IN_MOVED_TO


def children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(name))
            except (OSError, ValueError, IndexError):
                pass
    return kids


def process_tree(root, marker=None):
    """ROOT and its descendants, and (for chromium's crash handler, which leaves the tree) every
    process whose command line holds MARKER."""
    kids, pids, todo = children_map(), set(), [root]
    while todo:
        pid = todo.pop()
        if pid not in pids:
            pids.add(pid)
            todo.extend(kids.get(pid, []))
    if marker:
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    with open(f"/proc/{name}/cmdline", "rb") as f:
                        if marker.encode() in f.read():
                            pids.add(int(name))
                except OSError:
                    pass
    return sorted(p for p in pids if os.path.exists(f"/proc/{p}"))


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return ticks / CLK_TCK


def switches(pids):
    """Context switches per thread: a thread's count would vanish with it from a process total."""
    counts = {}
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/status") as f:
                    counts[task] = sum(int(line.split()[1]) for line in f
                                       if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
            except OSError:
                pass
    return counts


def thread_names(pids):
    """Each thread as "process/thread" (their names), to tell where the wakeups come from."""
    names = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                process = f.read().strip()
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/comm") as f:
                    names[task] = f"{process}/{f.read().strip()}"
            except OSError:
                pass
    return names


def end_tree(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}") for p in pids):
        time.sleep(0.1)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class PageServer:
    """The page over loopback HTTP as the launcher serves it (its asset list, its policy), with the
    benchmark's bridge, and the launcher's replies to the page's commands."""

    def __init__(self, ui_config):
        assets = {}
        with open(os.path.join(REPO, "page", "assets.txt")) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    url, source = line.split()
                    assets[url] = os.path.join(REPO, source)
        with open(os.path.join(REPO, "page", "csp.txt")) as f:
            # The launcher's command channel is its own; here it is this server.
            csp = f.read().strip().replace("connect-src 'none'", "connect-src 'self'")
        with open(assets["index.html"]) as f:
            index = f.read().replace('<script type="module"', '<script src="bench-bridge.js"></script>\n'
                                     '<script type="module"', 1).encode()
        bodies = {url: open(path, "rb").read() for url, path in assets.items()}
        bodies["index.html"] = index
        bodies["bench-bridge.js"] = open(os.path.join(HERE, "bridge.js"), "rb").read()
        types = {"html": "text/html; charset=utf-8", "css": "text/css; charset=utf-8",
                 "js": "text/javascript; charset=utf-8", "svg": "image/svg+xml", "jpg": "image/jpeg",
                 "png": "image/png", "woff2": "font/woff2", "ico": "image/x-icon"}
        replies = {"get_ui_config": ui_config, "get_status": None, "start_patch": None}
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):  # noqa: N802
                now = time.monotonic()
                command = self.path.rsplit("/", 1)[-1]
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if server.first_command is None:
                    server.first_command = now
                self._send(200, "application/json", json.dumps(replies.get(command)).encode())

            def do_GET(self):  # noqa: N802
                path = self.path.split("?")[0].lstrip("/")
                body = bodies.get(path)
                if body is None:
                    self._send(404, "text/plain", b"not found")
                else:
                    self._send(200, types[path.rsplit(".", 1)[-1]], body)

            def _send(self, code, kind, body):
                self.send_response(code)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Security-Policy", csp)
                self.send_header("X-Content-Type-Options", "nosniff")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.first_command = None
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/index.html"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()


def measure(name, start, first_command, settled, screen, idle_seconds, shot=None):
    """One cold start: START() launches and returns (root pid, process marker); FIRST_COMMAND()
    and SETTLED() tell when the page first called the program and when it is ready."""
    watch = PaintWatch(screen, (160, 140))
    t0 = time.monotonic()
    root, marker = start()
    deadline = t0 + 60
    while time.monotonic() < deadline and not settled():
        time.sleep(0.05)
    ready_at = time.monotonic()
    time.sleep(5)
    painted = watch.first_settled()
    command = first_command()
    if shot:
        subprocess.run(["import", "-window", "root", "-crop", "1000x560+140+120", shot], capture_output=True)
    pids = process_tree(root, marker)
    figures = {"program": name, "processes": len(pids), "pss_mib": pss_kib(pids) / 1024,
               "first_command_ms": (command - t0) * 1000 if command else None,
               "first_frame_ms": (painted - t0) * 1000 if painted else None,
               "ready_ms": (ready_at - t0) * 1000}
    cpu0, sw0 = cpu_ticks(pids), switches(pids)
    time.sleep(idle_seconds)
    pids = process_tree(root, marker)
    cpu1, sw1 = cpu_ticks(pids), switches(pids)
    figures["idle_cpu_percent"] = (cpu1 - cpu0) * 100 / idle_seconds
    # Threads that ended during the window take their switches with them: a slight undercount.
    figures["idle_wakeups_per_s"] = sum(n - sw0.get(t, 0) for t, n in sw1.items()) / idle_seconds
    # The busiest threads, summed by name (a pool's threads share one).
    names, by_name = thread_names(pids), {}
    for t, n in sw1.items():
        name = names.get(t, "?")
        by_name[name] = by_name.get(name, 0) + (n - sw0.get(t, 0)) / idle_seconds
    figures["idle_wakeups_by_thread"] = {k: round(v, 1) for k, v in sorted(by_name.items(), key=lambda kv: -kv[1])[:6]}
    end_tree(pids)
    return figures


def install_responsiveness(args, work, env):
    """A 1 GiB install in the page's window: pointer moves handled, and the final percent shown."""
    d = os.path.join(work, "install")
    os.makedirs(os.path.join(d, "client"))
    with open(os.path.join(d, "client", "locale.cfg"), "w") as f:
        f.write("en\n")
    saved = dict(os.environ)
    os.environ.update(env, PATCHER_GAME_DIR=d)
    state_written = FirstMove(os.path.join(d, ".patcher"), "state.json")
    wd = lw.WebDriver(args.automation)
    os.environ.clear()
    os.environ.update(saved)
    try:
        wd.run("""
            window.__moves = []; window.__shown = [];
            document.addEventListener('mousemove', (e) => window.__moves.push([e.clientX, e.clientY, Date.now()]));
            const root = document.querySelector('.fereastra');
            const pct = document.querySelector('.pct');
            const note = () => {
              const now = [root.dataset.phase, pct.textContent];
              const last = window.__shown[window.__shown.length - 1];
              if (!last || last[0] !== now[0] || last[1] !== now[1]) window.__shown.push([...now, Date.now()]);
            };
            new MutationObserver(note).observe(root, {attributes: true, childList: true, characterData: true,
                                                      subtree: true});
            note();
            return null;""")
        wid = lw.main_window("Kestrum")
        g = lw.geometry(wid)
        x0, y0 = g["Absolute upper-left X"], g["Absolute upper-left Y"]
        sent = []
        deadline = time.monotonic() + 600
        i = 0
        while time.monotonic() < deadline and state_written.when is None:
            x, y = 300 + (i % 20) * 10, 200 + (i % 2) * 10
            sent.append((x, y, time.time() * 1000))
            lw.run("xdotool", "mousemove", str(x0 + x), str(y0 + y))
            i += 1
            time.sleep(0.2)
        time.sleep(1.5)
        moves = wd.run("return window.__moves")
        shown = wd.run("return window.__shown")
    finally:
        wd.close()
        state_written.close()
    delays = []
    pending = list(moves)
    for x, y, at in sent:
        match = next((m for m in pending if m[0] == x and m[1] == y and m[2] >= at - 5), None)
        if match:
            delays.append(max(0.0, match[2] - at))
            pending.remove(match)
    # The session writes its final state just before it sends its final event ("ready", 100 %).
    final = next((t for phase, _, t in shown if phase == "ready"), None)
    return {
        "moves_sent": len(sent), "moves_handled": len(delays),
        "move_delay_ms_median": statistics.median(delays) if delays else None,
        "move_delay_ms_p95": sorted(delays)[int(len(delays) * 0.95)] if delays else None,
        "move_delay_ms_max": max(delays) if delays else None,
        "percents_shown": len({p for _, p, _ in shown}),
        "last_shown": shown[-1][:2] if shown else None,
        "final_event_shown_after_ms": (final - state_written.when_wall * 1000)
        if final and state_written.when_wall else None,
    }


def main():
    parser = argparse.ArgumentParser()
    for name in ("launcher", "automation", "publish", "key", "artifacts"):
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle-seconds", type=int, default=30)
    parser.add_argument("--install-mib", type=int, default=1024)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    helpers = lw.start_desktop()
    work = tempfile.mkdtemp(prefix="kestrum-bench-launcher-")
    nginx_env = dict(os.environ, NGINX_PORT=str(args.port))
    prefix = None
    results = []
    try:
        trees = os.path.join(work, "trees")
        os.makedirs(trees)
        lw.patchlab(f'make_sample_client "{work}/sample" 8')
        subprocess.run([args.publish, "build", "--client", f"{work}/sample", "--out", f"{trees}/r1", "--secret-key",
                        args.key, "--hard-links"], check=True, capture_output=True)
        os.symlink("r1", f"{trees}/live")
        prefix = lw.patchlab(f'start_nginx "{trees}" && echo "$NGINX_PREFIX"', nginx_env).splitlines()[-1]

        launcher_dir = os.path.join(work, "launcher")
        os.makedirs(os.path.join(launcher_dir, "client"))
        with open(os.path.join(launcher_dir, "client", "locale.cfg"), "w") as f:
            f.write("en\n")
        env = dict(os.environ, PATCHER_GAME_DIR=launcher_dir, NO_AT_BRIDGE="1")
        log = os.path.join(launcher_dir, "patcher.log")
        profile = os.path.join(work, "chromium-profile")
        ui = {"serverName": "Kestrum", "launcherName": "Kestrum", "autoLaunchSeconds": 0, "closeAfterLaunch": True,
              "previewMode": False, "language": "en", "launcherVersion": "1.0.0"}
        server = PageServer(ui)
        screen = Screen()

        def start_launcher():
            start_launcher.ready_lines = open(log).read().count(READY_LINE) if os.path.exists(log) else 0
            # The launcher reads the client's language once before its window, for the texts the
            # shell shows itself; get_ui_config reads it again.
            start_launcher.opened = FirstOpen(os.path.join(launcher_dir, "client"), "locale.cfg", nth=2)
            return subprocess.Popen([args.launcher], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).pid, None

        def launcher_first_command():
            start_launcher.opened.close()
            return start_launcher.opened.when

        def launcher_settled():
            return os.path.exists(log) and open(log).read().count(READY_LINE) > start_launcher.ready_lines

        def start_chromium():
            server.first_command = None
            proc = subprocess.Popen(["chromium", f"--app={server.url}", f"--user-data-dir={profile}",
                                     "--window-size=960,520", "--window-position=160,140", "--no-first-run",
                                     "--no-default-browser-check", "--password-store=basic", "--no-sandbox"],
                                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return proc.pid, profile

        chromium_settled = lambda: server.first_command is not None  # noqa: E731

        # Warm-up, not counted: the launcher installs the client; chromium makes its profile.
        measure("launcher", start_launcher, launcher_first_command, launcher_settled, screen, 1,
                os.path.join(args.artifacts, "launcher.png"))
        measure("chromium", start_chromium, lambda: server.first_command, chromium_settled, screen, 1,
                os.path.join(args.artifacts, "chromium.png"))
        for _ in range(args.rounds):
            results.append(measure("launcher", start_launcher, launcher_first_command, launcher_settled, screen,
                                   args.idle_seconds))
            print(json.dumps(results[-1]), flush=True)
            results.append(measure("chromium", start_chromium, lambda: server.first_command, chromium_settled,
                                   screen, args.idle_seconds))
            print(json.dumps(results[-1]), flush=True)

        if args.install_mib:
            lw.patchlab("stop_nginx", dict(nginx_env, NGINX_PREFIX=prefix))
            big = os.path.join(work, "big")
            lw.patchlab(f'make_sample_client "{big}" {args.install_mib}')
            subprocess.run([args.publish, "build", "--client", big, "--out", f"{trees}/big", "--secret-key",
                            args.key, "--hard-links"], check=True, capture_output=True)
            os.replace(f"{trees}/live", f"{trees}/old")
            os.symlink("big", f"{trees}/live")
            prefix = lw.patchlab(f'start_nginx "{trees}" && echo "$NGINX_PREFIX"', nginx_env).splitlines()[-1]
            install = install_responsiveness(args, work, {"NO_AT_BRIDGE": "1"})
            print(json.dumps(install), flush=True)
            results.append(dict(install, program="launcher-install"))
    finally:
        if prefix:
            lw.patchlab("stop_nginx", dict(nginx_env, NGINX_PREFIX=prefix))
        for h in helpers:
            h.terminate()
        shutil.rmtree(work, ignore_errors=True)
    with open(os.path.join(args.artifacts, "launcher-bench.json"), "w") as f:
        json.dump(results, f, indent=1)
    summarise(results)
    return 0


def summarise(results):
    def median(program, key):
        values = [r[key] for r in results if r["program"] == program and r.get(key) is not None]
        return statistics.median(values) if values else None

    print("\nmedians over the rounds      launcher   chromium   ratio")
    for key, label in (("first_command_ms", "start to first command (ms)"),
                       ("first_frame_ms", "start to first frame (ms)"), ("pss_mib", "PSS, all processes (MiB)"),
                       ("idle_cpu_percent", "idle CPU (% of one core)"),
                       ("idle_wakeups_per_s", "idle wakeups (per s)")):
        a, b = median("launcher", key), median("chromium", key)
        ratio = f"{a / b:.2f}" if a is not None and b else "-"
        print(f"{label:28} {a if a is None else round(a, 2):>10} {b if b is None else round(b, 2):>10} {ratio:>7}")


if __name__ == "__main__":
    sys.exit(main())
