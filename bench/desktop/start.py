#!/usr/bin/env python3
"""Start-up figures of quelt-desktop under Xvfb, read from the screen, set
against the floor of this machine.

Xvfb keeps its screen in a file (-fbdir, XWD format); this program polls that
file while a program starts and notes, from its exec:
  window    the first frame in which anything is drawn on the black root
  splash    the splash page's background in the middle of the window
  shell     the application's shell (top bar and side strip) drawn as it is
            once the page has settled (each colour within a few levels:
            WebKit's repaints may differ by one or two)
  settled   the whole window within 0.5 % of its settled picture
and, separately, how long quelt itself takes from exec to its ready line.

The floor is quelt-desktop-floor (bench/desktop/floor.c): a bare GTK window
whose WebKitGTK view loads one static page from a loopback server here. Its
"settled" is when that page is on the screen: what any GTK + WebKitGTK
program needs on this machine. Each run starts the floor and quelt-desktop
one after the other, alternating which goes first, so both see the same load.

  python3 bench/desktop/start.py BINDIR [--base BASEDIR] [--runs N] [--keyring file|os] [--png OUT]

BINDIR holds quelt-desktop, quelt and quelt-desktop-floor (a release
build); BASEDIR, when given, holds quelt-desktop and quelt of the previous
build, which then starts in every round too (the order rotates). Each run of quelt-desktop starts from a fresh home and workspace;
the first round also warms the page cache and is not counted: it is watched
for --max seconds, and its final pictures are what later starts must reach
before a quiet screen ends their watch.
"""
import argparse
import http.server
import mmap
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

W, H = 1920, 1080
STEP = 4  # sample every 4th pixel of every 4th row


def start_session_bus():
    """A session bus for all runs, as a desktop session has one (without it
    every process of the shell and of WebKit autolaunches its own)."""
    out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, check=True).stdout.split()
    return out[0], int(out[1])


def stop_display(xvfb, fbdir, bus_pid):
    """Ends the session bus (when there is one) and Xvfb, and removes its screen's folder."""
    if bus_pid:
        os.kill(bus_pid, signal.SIGTERM)
    xvfb.terminate()
    xvfb.wait()
    shutil.rmtree(fbdir, ignore_errors=True)


def start_xvfb(fbdir):
    r, w = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-screen", "0", f"{W}x{H}x24", "-fbdir", fbdir, "-br", "-nolisten", "tcp",
         "-displayfd", str(w)],
        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    num = b""
    while not num.endswith(b"\n"):
        c = os.read(r, 16)
        if not c:
            raise SystemExit("Xvfb did not start")
        num += c
    os.close(r)
    return xvfb, ":" + num.decode().strip()


class Screen:
    """The live XWD file of Xvfb's screen 0."""

    def __init__(self, fbdir):
        f = open(os.path.join(fbdir, "Xvfb_screen0"), "rb")
        self.m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        header_size = struct.unpack(">I", self.m[0:4])[0]
        ncolors = struct.unpack(">I", self.m[76:80])[0]
        self.bpl = struct.unpack(">I", self.m[48:52])[0]
        self.off = header_size + ncolors * 12
        self.view = memoryview(self.m)

    def sample(self):
        """Every STEP-th pixel of every STEP-th row, 4 bytes each (B, G, R, x):
        SW by SH pixels, as px and region read them."""
        m, off, bpl = self.view, self.off, self.bpl
        return b"".join(m[off + y * bpl:off + y * bpl + W * 4].cast("I")[::STEP].tobytes() for y in range(0, H, STEP))

    def full(self):
        return bytes(self.m[self.off:self.off + H * self.bpl])

    def png(self, path):
        raw = self.full()
        rows = []
        for y in range(H):
            line = raw[y * self.bpl:y * self.bpl + W * 4]
            rgb = bytearray(W * 3)
            rgb[0::3] = line[2::4]
            rgb[1::3] = line[1::4]
            rgb[2::3] = line[0::4]
            rows.append(b"\0" + bytes(rgb))
        body = zlib.compress(b"".join(rows), 6)

        def chunk(t, d):
            return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)) +
                    chunk(b"IDAT", body) + chunk(b"IEND", b""))


SW, SH = W // STEP, H // STEP


def px(s, x, y):
    i = (y * SW + x) * 4
    return s[i + 2], s[i + 1], s[i]


def window_box(s):
    """The bounding box, in sample coordinates, of what is not black."""
    xs, ys = [], []
    for y in range(SH):
        row = s[y * SW * 4:(y + 1) * SW * 4]
        if row.count(0) == len(row):
            continue
        ys.append(y)
        for x in range(SW):
            if row[x * 4:x * 4 + 3] != b"\0\0\0":
                xs.append(x)
                break
        for x in range(SW - 1, -1, -1):
            if row[x * 4:x * 4 + 3] != b"\0\0\0":
                xs.append(x)
                break
    if not ys:
        return None
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


def region(s, box):
    x0, y0, x1, y1 = box
    return b"".join(s[(y * SW + x0) * 4:(y * SW + x1) * 4] for y in range(y0, y1))


def near(a, b, tol=6):
    """Whether two regions look the same: every channel of every sample
    within tol levels. WebKit repaints a layer now and then with colours one
    or two levels apart, which no eye sees."""
    if a == b:
        return True
    return len(a) == len(b) and all(abs(x - y) <= tol for x, y in zip(a, b))


def differing(a, b):
    n = 0
    for i in range(0, len(a), 4):
        if a[i:i + 3] != b[i:i + 3]:
            n += 1
    return n


def child_ready(bindir, env, ws):
    """Exec of quelt to its ready line, with the desktop shell's arguments."""
    t0 = time.monotonic()
    p = subprocess.Popen([os.path.join(bindir, "quelt"), "-no-open", "-port", "0", "-watch-stdin", "-dir", ws],
                         env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = p.stdout.readline()
    t = time.monotonic() - t0
    p.kill()
    p.wait()
    return t if b"http://" in line else None


# The floor's page: a static page in the colours of the app's shell.
FLOOR_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Floor</title><style>
html, body { margin: 0; height: 100%; background: #0d1016; color: #dae0ea; font: 13px system-ui, sans-serif; }
header { height: 42px; background: #171d28; border-bottom: 1px solid #2f3b4d; display: flex; align-items: center; padding: 0 14px; font-weight: 700; }
nav { position: fixed; top: 43px; bottom: 0; left: 0; width: 34px; background: #171d28; border-right: 1px solid #2f3b4d; }
main { margin-left: 48px; padding: 12px; }
</style></head><body><header>Floor</header><nav></nav><main>A static page from a loopback server.</main></body></html>"""


class FloorPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(FLOOR_PAGE)))
        self.end_headers()
        self.wfile.write(FLOOR_PAGE)

    def log_message(self, *args):
        pass


def serve_floor_page():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FloorPage)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d/" % server.server_address[1]


def end_program(p):
    """SIGTERM, then SIGKILL after 20 s; then a moment for its windows to go."""
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    time.sleep(0.3)


def watch(screen, argv, env, args, stderr=subprocess.DEVNULL, png=None, ref=None):
    """Starts argv and samples the screen for at least args.settle seconds,
    then until the screen has been quiet (less than 0.5 % of it changed
    against the picture a quarter of a second before) for args.quiet
    seconds, at most args.max seconds: on a busy machine a window can still
    be empty after a fixed time. The quiet counts from the first change.

    A quiet screen is not yet a finished one: the app's editor loads behind
    a small spinner, which changes far less than 0.5 % of the screen, for
    longer than args.quiet on a busy machine. With ref (the final picture
    of a start watched for args.max seconds) the quiet counts only once the
    screen is within 0.5 % of that picture; without it the start is watched
    for args.max seconds. Answers the frames (seconds from the exec,
    sample), the last sample and the exec time."""
    frames = []
    t0 = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=stderr)
    last_change, checked = None, t0  # quiet counts once something was drawn
    prev = None
    arrived = False  # at the reference picture
    while True:
        now = time.monotonic()
        s = screen.sample()
        frames.append((now - t0, s))
        if now - checked >= 0.25:
            if prev is not None and differing(s, prev) > len(s) // 4 // 200:
                last_change = now
            if ref is not None and not arrived and differing(s, ref) <= len(s) // 4 // 200:
                arrived = True
                last_change = last_change or now
            prev, checked = s, now
        if now - t0 >= args.max or (arrived and now - t0 >= args.settle and last_change and
                                    now - last_change >= args.quiet):
            break
        time.sleep(0.004)
    final = screen.sample()
    if png:
        screen.png(png)
    end_program(p)
    return frames, final, t0


def floor_once(args, screen, display, url, ref=None):
    env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
    for kv in args.env:
        k, _, v = kv.partition("=")
        env[k] = v
    home = tempfile.mkdtemp(prefix="quelt-desktop-floor-")
    try:
        env["HOME"], env["XDG_CONFIG_HOME"] = home, os.path.join(home, ".config")
        env["XDG_CACHE_HOME"], env["XDG_DATA_HOME"] = os.path.join(home, ".cache"), os.path.join(home, ".local")
        frames, final, _ = watch(screen, [os.path.join(args.bindir, "quelt-desktop-floor"), url], env, args,
                                 ref=ref)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return analyse(frames, final, {}), final


def run_once(args, screen, display, png=None, ref=None, bindir=None):
    tmp = tempfile.mkdtemp(prefix="quelt-desktop-bench-")
    try:
        app = os.path.join(tmp, "app")
        os.makedirs(app)
        for name in ("quelt-desktop", "quelt"):
            shutil.copy2(os.path.join(bindir or args.bindir, name), app)
        home, ws = os.path.join(tmp, "home"), os.path.join(tmp, "benchws")
        os.makedirs(home)
        os.makedirs(ws)
        env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   QUELT_WORKSPACE=ws, GDK_BACKEND="x11", WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
        env.pop("APPIMAGE", None)
        for kv in args.env:
            k, _, v = kv.partition("=")
            env[k] = v
        if args.keyring == "file":
            env["QUELT_KEYRING"] = "file"
        else:
            env.pop("QUELT_KEYRING", None)
        ready = child_ready(app, env, ws)

        trace = open(os.path.join(tmp, "trace.txt"), "w+")
        frames, final, t0 = watch(screen, [os.path.join(app, "quelt-desktop")], env, args, trace, png, ref)
        if args.trace:
            trace.seek(0)
            for line in trace:
                m = line.split()
                if len(m) >= 3 and m[0] == "T":
                    print("    %6.0f ms %s" % ((float(m[1]) - t0) * 1000, " ".join(m[2:])))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return analyse(frames, final, {"ready": ready}), final


def analyse(frames, final, out):
    box = window_box(final)
    if not box:
        return out
    x0, y0, x1, y1 = box
    cx, cy = (x0 + x1) // 2, (y0 + y1) // 2
    # The shell: the top bar (32 px), the side strip (36 px) and the tab strip.
    bands = [(x0, y0, x1, y0 + 32 // STEP), (x0, y0, x0 + 36 // STEP, y1)]
    want = [region(final, b) for b in bands]
    whole = region(final, box)
    for t, s in frames:
        if "window" not in out and s.count(0) != len(s):
            out["window"] = t
        if "splash" not in out and px(s, cx, cy) == (0x0E, 0x11, 0x16):
            out["splash"] = t
        if "shell" not in out and all(near(region(s, b), w) for b, w in zip(bands, want)):
            out["shell"] = t
        if "shell" in out and "settled" not in out:
            if differing(region(s, box), whole) <= len(whole) // 4 // 200:
                out["settled"] = t
                break
    # Settled in the very frame the window appeared: the page never painted
    # while we watched (the window stayed empty longer than --quiet); such
    # a run tells nothing.
    if out.get("settled") is not None and out.get("settled") == out.get("window"):
        return {k: v for k, v in out.items() if k == "ready"}
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--base", help="a folder with quelt-desktop and quelt of the previous build, started in "
                                   "every round as well")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--keyring", choices=("file", "os"), default="file")
    ap.add_argument("--settle", type=float, default=8.0, help="seconds to watch each start at least")
    ap.add_argument("--quiet", type=float, default=4.0, help="then until the screen was quiet this long")
    ap.add_argument("--max", type=float, default=40.0, help="seconds to watch each start at most")
    ap.add_argument("--trace", action="store_true",
                    help="print the lines 'T <monotonic seconds> <what>' of the shell's error output")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="set in the shell's environment (for trying WebKit's variables)")
    ap.add_argument("--no-bus", dest="bus", action="store_false",
                    help="no session bus (GLib then autolaunches one per process)")
    ap.add_argument("--png", help="write the settled window of the last run here")
    args = ap.parse_args()
    fbdir = tempfile.mkdtemp(prefix="quelt-desktop-fb-")
    xvfb, display = start_xvfb(fbdir)
    bus_pid = None
    if args.bus:
        os.environ["DBUS_SESSION_BUS_ADDRESS"], bus_pid = start_session_bus()
    floor_server, floor_url = serve_floor_page()
    keys = ("ready", "window", "splash", "shell", "settled")
    fmt = lambda r: "  ".join("%s %s" % (k, "-" if r.get(k) is None else "%.0f ms" % (r[k] * 1000)) for k in keys)
    kinds = ["app", "floor"] + (["base"] if args.base else [])
    try:
        screen = Screen(fbdir)
        results = {k: [] for k in kinds}
        refs = {}
        for i in range(args.runs + 1):
            # Rotate which goes first, so that none always meets another's
            # leftovers (page cache, a busy disk).
            order = kinds[i % len(kinds):] + kinds[:i % len(kinds)]
            got = {}
            for kind in order:
                # The warm-up round is watched for --max seconds; its final
                # pictures tell the later rounds when a start has finished.
                ref = refs.get(kind)
                if kind == "floor":
                    got[kind], final = floor_once(args, screen, display, floor_url, ref)
                elif kind == "app":
                    got[kind], final = run_once(args, screen, display, args.png if i == args.runs else None, ref)
                else:
                    got[kind], final = run_once(args, screen, display, None, ref, args.base)
                if i == 0:
                    refs[kind] = final
            if i == 0:
                continue  # warm-up
            for k in kinds:
                results[k].append(got[k])
                print("run %d: %-5s %s" % (i, k, fmt(got[k])), flush=True)

        def median(rs, k):
            v = sorted(r[k] for r in rs if r.get(k) is not None)
            return v[len(v) // 2] if v else None

        print("median over %d runs (keyring %s):" % (args.runs, args.keyring))
        for name in kinds:
            rs = results[name]
            lost = sum(1 for r in rs if r.get("settled") is None)
            if lost:
                print("  %s: %d of %d runs without a settled page within --max, not counted" % (name, lost, len(rs)))
        print("  %-8s" % "" + "".join(" %9s" % k for k in kinds))
        for k in keys:
            row = "  %-8s" % k
            for name in kinds:
                a = median(results[name], k)
                row += " %9s" % ("-" if a is None else "%.0f ms" % (a * 1000))
            print(row)
        floor = median(results["floor"], "settled")
        if floor:
            print("floor (its static page on the screen): %.0f ms" % (floor * 1000))
            for k, goal in (("shell", 1.3), ("settled", 2.0)):
                for name in [n for n in kinds if n != "floor"]:
                    a = median(results[name], k)
                    # The same ratio taken run by run, against the floor of the same round.
                    paired = sorted(r[k] / f["settled"] for r, f in zip(results[name], results["floor"])
                                    if r.get(k) is not None and f.get("settled"))
                    if a is not None:
                        print("  %-8s %-5s %.2fx the floor, paired median %.2fx (goal <= %.1fx)" %
                              (k, name, a / floor, paired[len(paired) // 2] if paired else float("nan"), goal))
    finally:
        floor_server.shutdown()
        stop_display(xvfb, fbdir, bus_pid)


if __name__ == "__main__":
    main()
