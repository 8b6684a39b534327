#!/usr/bin/env python3
"""A burst of keys typed into quelt-desktop's editor under Xvfb, read from
the screen: how long after the last key the window shows the whole text.

Each start of quelt-desktop (fresh home and workspace) is left to settle
(the warm-up: the screen still but for the cursor's blink for --idle
seconds, after --min; later starts: until they show the warm-up's settled
picture); then xdotool types --keys keys of SQL on one line, --delay ms
apart, into the window, and the screen's editor area is polled until it has
shown one picture (up to the cursor's blink) for --quiet seconds:
  sent      the first key to the last one leaving xdotool
  first     the first key to the first change on the screen
  caught    the last key to the first frame of the final picture
  frames    the pictures the editor area showed from the first key on
            (each distinct picture once), per second of 'first' to 'caught'

  python3 bench/desktop/typing.py BINDIR [--base BASEDIR] [--runs N] [--env NAME=VALUE]

BINDIR (and BASEDIR, the previous build, started in every round too, the
order alternating) hold quelt-desktop and quelt. The first round is a warm-up
that also finds the editor area (where its typed text differs from its
settled screen); it is not counted.
"""
import argparse
import os
import shutil
import subprocess
import tempfile
import time

from start import H, W, Screen, differing, start_session_bus, start_xvfb, stop_display, end_program

# One line of SQL (xdotool types a line feed as a key the editor ignores).
LINE = "select id, name from items where id > 40 order by name; "


def text_of(n):
    s = ""
    while len(s) < n:
        s += LINE
    s = s[:n]
    # The last key must not leave a suggestion list behind: end in a comment.
    return s[:-6] + "-- end" if n > 12 else s


def rows(screen, box):
    x0, y0, x1, y1 = box
    m, off, bpl = screen.view, screen.off, screen.bpl
    return b"".join(m[off + y * bpl + x0 * 4:off + y * bpl + x1 * 4] for y in range(y0, y1))


def diff_box(a, b, bpl):
    """The box, in pixels, in which two full screens differ."""
    ys = [y for y in range(H) if a[y * bpl:y * bpl + W * 4] != b[y * bpl:y * bpl + W * 4]]
    if not ys:
        return None
    x0, x1 = W, 0
    for y in ys:
        ra, rb = a[y * bpl:y * bpl + W * 4], b[y * bpl:y * bpl + W * 4]
        i = next(i for i in range(0, W * 4, 4) if ra[i:i + 3] != rb[i:i + 3]) // 4 if ra != rb else W
        j = next(j for j in range(W * 4 - 4, -4, -4) if ra[j:j + 3] != rb[j:j + 3]) // 4 if ra != rb else 0
        x0, x1 = min(x0, i), max(x1, j + 1)
    return x0, ys[0], x1, ys[-1] + 1


def near(a, b, tol=6):
    if a == b:
        return True
    if len(a) != len(b):
        return False
    # Only the differing stretches are walked: most of the area is equal.
    step = 4096
    for i in range(0, len(a), step):
        ca, cb = a[i:i + step], b[i:i + step]
        if ca != cb and any(abs(x - y) > tol for x, y in zip(ca, cb)):
            return False
    return True


def settle(screen, args, t0, ref):
    """Waits until the screen shows ref (a sampled picture, up to the
    cursor's blink), or without one until it has stood still that way for
    args.idle seconds and args.min have passed. Answers the sampled picture."""
    last, since = screen.sample(), time.monotonic()
    while time.monotonic() - t0 < args.max:
        time.sleep(0.25)
        s = screen.sample()
        if ref is not None:
            if differing(s, ref) <= 24:
                time.sleep(0.5)
                return s
            continue
        if differing(s, last) > 24:
            last, since = s, time.monotonic()
        elif time.monotonic() - since >= args.idle and time.monotonic() - t0 >= args.min:
            return s
    return None


def find_window(env):
    for _ in range(200):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "quelt-desktop"], env=env,
                             capture_output=True, text=True).stdout.split()
        if out:
            return out[0]
        time.sleep(0.1)
    return None


def run_once(args, screen, display, bindir, box=None, ref=None):
    tmp = tempfile.mkdtemp(prefix="quelt-desktop-typing-")
    p = None
    try:
        app = os.path.join(tmp, "app")
        os.makedirs(app)
        for name in ("quelt-desktop", "quelt"):
            shutil.copy2(os.path.join(bindir, name), app)
        home, ws = os.path.join(tmp, "home"), os.path.join(tmp, "typingws")
        os.makedirs(home)
        os.makedirs(ws)
        env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   QUELT_WORKSPACE=ws, GDK_BACKEND="x11", WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1",
                   QUELT_KEYRING="file")
        env.pop("APPIMAGE", None)
        for kv in args.env:
            k, _, v = kv.partition("=")
            env[k] = v
        t0 = time.monotonic()
        p = subprocess.Popen([os.path.join(app, "quelt-desktop")], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        settled = settle(screen, args, t0, ref)
        if settled is None:
            return None, box, ref
        wid = find_window(env)
        if not wid:
            return None, box, ref
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env, timeout=30)
        before = screen.full()
        text = text_of(args.keys)
        watch = box or (0, 0, W, H)
        pics = [(0.0, rows(screen, watch))]
        typer = subprocess.Popen(["xdotool", "type", "--delay", str(args.delay), text], env=env)
        t_first = time.monotonic()
        t_last = None
        changed = 0.0  # the last picture that was not the cursor's blink
        while True:
            now = time.monotonic()
            if t_last is None and typer.poll() is not None:
                t_last = now
            r = rows(screen, watch)
            if r != pics[-1][1]:
                # Back to the picture before the last: the cursor blinks.
                if len(pics) < 2 or r != pics[-2][1]:
                    changed = now - t_first
                # The warm-up keeps only the latest pictures (whole screens).
                if box is None:
                    del pics[:-1]
                pics.append((now - t_first, r))
            if t_last is not None and now - t_first - changed >= args.quiet and now - t_last >= args.quiet:
                break
            if now - t_first > args.max:
                break
            time.sleep(0.002 if box else 0.05)
        after = screen.full()
        sent = t_last - t_first
        if box is None:
            box = diff_box(before, after, screen.bpl)
            if box:
                x0, y0, x1, y1 = box
                box = (max(0, x0 - 16), max(0, y0 - 8), min(W, x1 + 32), min(H, y1 + 24))
            return {"sent": sent}, box, settled
        # The final picture, with the cursor on and off when it was seen to
        # blink; caught up at the first picture from which on every one is
        # one of them.
        finals = [pics[-1][1]]
        if len(pics) >= 3 and pics[-3][1] == pics[-1][1]:
            finals.append(pics[-2][1])
        i = len(pics)
        while i > 1 and any(near(pics[i - 1][1], f) for f in finals):
            i -= 1
        caught_at = pics[i][0]
        first = pics[1][0] if len(pics) > 1 else None
        frames = sum(1 for t, _ in pics[1:] if t <= caught_at)
        span = caught_at - (first or 0)
        return {"sent": sent, "first": first, "caught": caught_at - sent, "frames": frames,
                "fps": frames / span if span > 0 else None}, box, ref
    finally:
        if p:
            end_program(p)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--base")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--keys", type=int, default=200)
    ap.add_argument("--delay", type=int, default=5, help="ms between keys")
    ap.add_argument("--min", type=float, default=20.0,
                    help="the warm-up: seconds after the start before typing, at least")
    ap.add_argument("--idle", type=float, default=3.0, help="and the screen unchanged this long (later runs "
                                                              "wait for the warm-up's picture)")
    ap.add_argument("--quiet", type=float, default=2.0, help="the editor area unchanged this long ends a run")
    ap.add_argument("--max", type=float, default=90.0)
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    args = ap.parse_args()
    fbdir = tempfile.mkdtemp(prefix="quelt-desktop-fb-")
    xvfb, display = start_xvfb(fbdir)
    os.environ["DBUS_SESSION_BUS_ADDRESS"], bus_pid = start_session_bus()
    kinds = {"app": args.bindir}
    if args.base:
        kinds["base"] = args.base
    keys = ("sent", "first", "caught", "frames", "fps")
    unit = {"sent": 1000, "first": 1000, "caught": 1000, "frames": 1, "fps": 1}
    fmt = lambda r: "  ".join(
        "%s %s" % (k, "-" if r.get(k) is None else ("%.0f ms" % (r[k] * 1000) if unit[k] == 1000 else "%.1f" % r[k]))
        for k in keys)
    try:
        screen = Screen(fbdir)
        boxes, refs = {}, {}
        results = {k: [] for k in kinds}
        names = list(kinds)
        for i in range(args.runs + 1):
            order = names[i % len(names):] + names[:i % len(names)]
            for kind in order:
                r, boxes[kind], refs[kind] = run_once(args, screen, display, kinds[kind], boxes.get(kind),
                                                      refs.get(kind))
                if i == 0:
                    print("warm-up %-5s %s, editor area %s" % (kind, fmt(r or {}), boxes[kind]), flush=True)
                    continue
                results[kind].append(r or {})
                print("run %d: %-5s %s" % (i, kind, fmt(r or {})), flush=True)

        def median(rs, k):
            v = sorted(r[k] for r in rs if r.get(k) is not None)
            return v[len(v) // 2] if v else None

        print("median over %d runs (%d keys, %d ms apart):" % (args.runs, args.keys, args.delay))
        for kind in names:
            print("  %-5s %s" % (kind, fmt({k: median(results[kind], k) for k in keys})))
        if "base" in kinds:
            paired = sorted(a["caught"] / b["caught"] for a, b in zip(results["app"], results["base"])
                            if a.get("caught") and b.get("caught"))
            if paired:
                print("  caught up: app / base paired median %.2fx" % paired[len(paired) // 2])
    finally:
        stop_display(xvfb, fbdir, bus_pid)


if __name__ == "__main__":
    main()
