#!/usr/bin/env python3
"""Runs bench_small_queries on two quelt binaries in turn (A B A B ...), each
run with its own pgbench figures, and prints the medians side by side.

  paired.py --bench build/release/bench/small-queries/bench_small_queries \
            --base OLD/quelt --new NEW/quelt [--also OTHER/quelt] [--rounds 3] [-- extra bench args]

--also adds a third binary to each round (A B C A B C ...), for instance the
build before a longer line of changes beside the last one; its columns come
after the base's. The concurrent rows also give the server's CPU and its
threads' waits (voluntary context switches) per run, and the load average
each run saw.

Extra arguments (after --) go to every run, for instance
  -- --no-big --seconds 5 --clients 1,50,200
"""
import argparse
import re
import statistics
import subprocess
import sys

SEQ = re.compile(r"sequential \(\d+ each\): select 1 p50 ([\d.]+) ms p99 ([\d.]+) ms; key lookup p50 ([\d.]+) ms "
                 r"p99 ([\d.]+) ms")
CONC = re.compile(r"(\d+) sessions, (select 1|key lookup) for [\d.]+ s: quelt avg ([\d.]+) ms p99 ([\d.]+) ms "
                  r"\(\d+ runs\); pgbench avg ([\d.]+) ms p99 ([\d.]+) ms")
PER_RUN = re.compile(r"server per run: CPU ([\d.]+) ms, switches (-?[\d.]+) waited -?[\d.]+ preempted; load ([\d.]+)")


def run(bench, quelt, extra):
    out = subprocess.run([bench, "--quelt", quelt] + extra, capture_output=True, text=True)
    sys.stderr.write(out.stdout)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
        sys.exit(f"bench failed for {quelt}")
    rows = {}
    for line in out.stdout.splitlines():
        if m := SEQ.search(line):
            rows["select 1, sequential"] = (float(m[1]), float(m[2]), None, None, None, None, None)
            rows["key lookup, sequential"] = (float(m[3]), float(m[4]), None, None, None, None, None)
        elif m := CONC.search(line):
            p = PER_RUN.search(line)
            extra = (float(p[1]), float(p[2]), float(p[3])) if p else (None, None, None)
            rows[f"{m[2]}, {m[1]} clients"] = (float(m[3]), float(m[4]), float(m[5]), float(m[6])) + extra
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--base", required=True)
    ap.add_argument("--new", required=True)
    ap.add_argument("--also")
    ap.add_argument("--rounds", type=int, default=3)
    args, extra = ap.parse_known_args()
    if extra and extra[0] == "--":
        extra = extra[1:]
    order = ("base", "also", "new") if args.also else ("base", "new")
    got = {w: [] for w in order}
    for _ in range(args.rounds):
        for which in order:
            got[which].append(run(args.bench, getattr(args, which), extra))

    def med(which, key, i):
        vals = [r[key][i] for r in got[which] if key in r and r[key][i] is not None]
        return statistics.median(vals) if vals else None

    def f(v):
        return "-" if v is None else f"{v:.3f}"

    def per_run(which, key):
        cpu, sw, load = (med(which, key, i) for i in (4, 5, 6))
        if cpu is None:
            return "-"
        # Threads that ended during the run take their counts along: the
        # waits then come out short, even below zero.
        waits = f"{sw:.2f}" if sw >= 0 else "n/a"
        return f"{cpu:.3f} / {waits} (load {load:.0f})"

    names = {"base": "base", "also": "also", "new": "this build"}
    print(f"medians of {args.rounds} paired rounds (ms; avg / p99 for the concurrent rows, p50 / p99 sequential)")
    print(f"base: {args.base}" + (f"; also: {args.also}" if args.also else "") + f"; new: {args.new}")
    cols = [names[w] for w in order]
    print("| measure | " + " | ".join(cols) + " | pgbench avg (p99), median of all runs | new/pgbench avg | "
          "new/base avg | " + " | ".join(f"{c}: server CPU ms / waits per run" for c in cols) + " |")
    print("|---|" + "---|" * (2 * len(order) + 3))
    for key in got["new"][0]:
        cells = [f"{f(med(w, key, 0))} / {f(med(w, key, 1))}" for w in order]
        pgs = [r[key][2] for w in order for r in got[w] if key in r and r[key][2] is not None]
        pgp = [r[key][3] for w in order for r in got[w] if key in r and r[key][3] is not None]
        pg_avg = statistics.median(pgs) if pgs else None
        n0, b0 = med("new", key, 0), med("base", key, 0)
        ratio = f"{n0 / pg_avg:.2f}x" if pg_avg else "-"
        vsb = f"{n0 / b0:.2f}x" if b0 else "-"
        pg = "-" if pg_avg is None else f"{f(pg_avg)} ({f(statistics.median(pgp))})"
        pr = " | ".join(per_run(w, key) for w in order)
        print(f"| {key} | " + " | ".join(cells) + f" | {pg} | {ratio} | {vsb} | {pr} |")


if __name__ == "__main__":
    main()
