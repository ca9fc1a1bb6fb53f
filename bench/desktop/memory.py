#!/usr/bin/env python3
"""The desktop app's memory once idle against surf showing the same built page, by store size.
Run under a virtual display and a session bus by memory.sh, which says how to call it.

For each store size a store is made (`qb list` creates it, then bench/cli/serve_vs_sqlite.py's
fill_store writes goals of 500 tasks each) and copied twice: one copy for the app, one for the
`qb serve --static` that gives surf the same UI and the same data over HTTP. Each round runs
each side once, the order swapped round by round. A side is read once it is idle: its web
process is up and its total resident memory has moved by less than 1 % over the last three
seconds (at most 60 s). Every process of the side is counted: the program and all it started
(WebKit's web and network processes). Resident memory (VmRSS) counts the shared library pages
once per process; proportional memory (Pss) shares them out, so its sum is what the side costs
the machine. The server that feeds surf is shown on its own line and not added to surf's side.
"""
import argparse
import importlib.util
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load_fill_store():
    path = os.path.join(HERE, "..", "cli", "serve_vs_sqlite.py")
    spec = importlib.util.spec_from_file_location("serve_vs_sqlite", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.fill_store


def children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def tree(pid):
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        todo += children(p)
    return pids


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def reading(pid):
    """(rss KiB, pss KiB) of one process; None once it is gone."""
    try:
        rss = pss = 0
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
        return rss, pss
    except OSError:
        return None


def kind(name):
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    return "program"


def side_reading(pid):
    """{kind: [rss, pss]} over the process tree of `pid`, KiB."""
    total = {}
    for p in tree(pid):
        r = reading(p)
        if r is None:
            continue
        k = kind(comm(p))
        acc = total.setdefault(k, [0, 0])
        acc[0] += r[0]
        acc[1] += r[1]
    return total


def wait_idle(pid, limit=60.0, window=3.0, step=0.25):
    start = time.monotonic()
    history = []
    while time.monotonic() - start < limit:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            sys.exit("a side ended before it was read")
        now = side_reading(pid)
        total = sum(v[0] for v in now.values())
        history.append((time.monotonic(), total))
        history = [h for h in history if h[0] >= history[-1][0] - window]
        if "web" in now and history[-1][0] - history[0][0] >= window - step:
            lo, hi = min(h[1] for h in history), max(h[1] for h in history)
            if hi - lo <= 0.01 * hi:
                return now, time.monotonic() - start
        time.sleep(step)
    return side_reading(pid), None


def end(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def start_server(app, ui, home, log):
    out = open(log, "w")
    proc = subprocess.Popen([app, "qb", "serve", "--static", ui, "--port", "0", "--no-sync"],
                            env=dict(os.environ, QUILLBARROW_HOME=home), stdout=out, stderr=subprocess.STDOUT,
                            start_new_session=True)
    for _ in range(200):
        with open(log) as f:
            text = f.read()
        if "Serving on" in text:
            import re
            return proc, re.search(r"http://127\.0\.0\.1:[0-9]+", text).group(0)
        if proc.poll() is not None:
            sys.exit("qb serve ended: " + text)
        time.sleep(0.05)
    sys.exit("qb serve did not say where it listens")


def mib(kib):
    return kib / 1024


def summary(values):
    return f"{statistics.median(values):7.1f} MiB [{min(values):.1f}-{max(values):.1f}]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("app")
    ap.add_argument("work")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--tasks", default="0,1000,10000", help="store sizes, comma-separated")
    args = ap.parse_args()
    app = os.path.abspath(args.app)
    ui = os.path.join(os.path.dirname(app), "ui", "dist")
    fill_store = load_fill_store()
    print(f"load at start: {open('/proc/loadavg').read().strip()}")
    for tasks in [int(t) for t in args.tasks.split(",")]:
        base = os.path.join(args.work, f"store-{tasks}")
        os.makedirs(base)
        made = os.path.join(base, "made")
        subprocess.run([app, "qb", "list"], env=dict(os.environ, QUILLBARROW_HOME=made), check=True,
                       stdout=subprocess.DEVNULL)
        if tasks:
            fill_store(os.path.join(made, "quillbarrow.db"), tasks)
        homes = {}
        for side in ("app", "serve"):
            homes[side] = os.path.join(base, side)
            shutil.copytree(made, homes[side])
        with open(os.path.join(homes["app"], "config.toml"), "w") as f:
            f.write("[sync]\nrelay = false\n")
        server, url = start_server(app, ui, homes["serve"], os.path.join(base, "serve.out"))
        commands = {
            "quillbarrow": ([app], dict(os.environ, QUILLBARROW_HOME=homes["app"])),
            "surf": (["surf", url + "/"], dict(os.environ)),
        }
        rows = {side: [] for side in commands}
        settle = {side: [] for side in commands}
        served = []
        try:
            for r in range(args.rounds):
                order = list(commands) if r % 2 == 0 else list(reversed(list(commands)))
                for side in order:
                    argv, env = commands[side]
                    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            start_new_session=True)
                    try:
                        now, took = wait_idle(proc.pid)
                    finally:
                        if side == "surf":
                            served.append(reading(server.pid))
                        end(proc)
                    if took is None:
                        print(f"  {side}: not idle within 60 s, read as it was", file=sys.stderr)
                    rows[side].append(now)
                    settle[side].append(took or 60.0)
        finally:
            end(server)
        print(f"\n{tasks} tasks ({args.rounds} rounds, sides alternated)")
        for side, readings in rows.items():
            for i, what in ((0, "rss"), (1, "pss")):
                total = [mib(sum(v[i] for v in x.values())) for x in readings]
                parts = "  ".join(f"{k} {statistics.median(mib(x.get(k, [0, 0])[i]) for x in readings):6.1f}"
                                  for k in ("program", "web", "network"))
                print(f"  {side:12} {what} total {summary(total)}   ({parts})")
            print(f"  {side:12} idle after {statistics.median(settle[side]):.1f} s")
        print(f"  {'qb serve':12} rss {summary([mib(s[0]) for s in served if s])}   pss "
              f"{summary([mib(s[1]) for s in served if s])}   (feeds surf; not in its total)")
        for i, what in ((0, "rss"), (1, "pss")):
            ratios = [sum(a[k][i] for k in a) / sum(s[k][i] for k in s) for a, s in zip(rows["quillbarrow"], rows["surf"])]
            print(f"  app/surf {what}: median of per-round ratios {statistics.median(ratios):.3f} "
                  f"[{min(ratios):.3f}-{max(ratios):.3f}]  (goal <= 1.25)")
    print(f"\nload at end: {open('/proc/loadavg').read().strip()}")


if __name__ == "__main__":
    main()
