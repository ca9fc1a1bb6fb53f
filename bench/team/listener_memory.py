#!/usr/bin/env python3
"""The memory of a listening device (`qb team listen`) under many members' syncs, and after.

Ann makes one team for each of MEMBERS devices, records learnings for each and adds a folder to
her library, and listens; each member joins its team through an invite she makes and records
learnings of its own, then all of them sync with her in a loop, at once, for LOAD seconds (a team
of its own keeps each member's sync to Ann alone, so the load is all hers). Her listener's resident memory is read every second from
/proc: before the load, its peak, and for AFTER seconds once the load stopped. At the end, the
largest mappings of the listener and its allocator's arenas are printed, to say what holds what
stays. Every device's data folder lies in a temporary folder; everything is on loopback.

Usage: bench/team/listener_memory.py [QB] [--members N] [--load S] [--after S] [--rounds R]
  QB defaults to build/dev/qb. With --rounds R, R whole runs (a fresh team each) and the median
  and spread of each figure.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


class Device:
    def __init__(self, qb, root, name):
        self.qb, self.name = qb, name
        self.home = os.path.join(root, name)
        os.makedirs(os.path.join(self.home, "user"), exist_ok=True)
        self.env = {k: v for k, v in os.environ.items() if k not in ("QB_MEMORY_HOME", "QUILLBARROW_RELAY_TOKEN")}
        self.env.update(QUILLBARROW_HOME=self.home, HOME=os.path.join(self.home, "user"), USER=name)

    def run(self, *args, check=True):
        done = subprocess.run([self.qb, *args], env=self.env, cwd=self.env["HOME"], capture_output=True, text=True,
                              timeout=300)
        if check and done.returncode != 0:
            raise RuntimeError(f"{self.name}: qb {' '.join(args)}: {done.stderr.strip()}")
        return done.stdout

    def start(self, *args):
        return subprocess.Popen([self.qb, *args], env=self.env, cwd=self.env["HOME"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)


def top_mappings(pid, count=6):
    """The mappings holding the most resident memory: (KiB, what)."""
    out, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = re.match(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$", line)
            if head:
                size = (int(head.group(2), 16) - int(head.group(1), 16)) >> 10
                current = [0, f"{size} KiB mapping {head.group(3) or '[anonymous]'}"]
                out.append(current)
            elif line.startswith("Rss:") and current:
                current[0] = int(line.split()[1])
    return sorted(out, reverse=True)[:count]


def resident_by_kind(pid):
    """Resident KiB by kind of mapping: the program and libraries together, each named mapping
    ([heap], [stack]), and anonymous ones by size and rights ("anonymous 8192 KiB rw-p": a
    thread's stack is one of those)."""
    kinds, current = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
            if head:
                name, size = head.group(4), (int(head.group(2), 16) - int(head.group(1), 16)) >> 10
                current = "files" if name.startswith("/") else name or f"anonymous {size} KiB {head.group(3)}"
            elif line.startswith("Rss:") and current:
                counted = kinds.setdefault(current, [0, 0])
                counted[0] += int(line.split()[1])
                counted[1] += 1
    return kinds


def one_run(qb, members, load, after):
    root = tempfile.mkdtemp(prefix="qb-listener-memory-")
    listener = None
    try:
        ann = Device(qb, root, "ann")
        for m in range(members):
            ann.run("team", "create", f"Crew {m}", "--as", "Ann")
            for k in range(10):
                ann.run("memory", "record", f"Ann's learning {k} for crew {m}: keep the deploy keys apart", "--space",
                        "team", "--team", f"Crew {m}")
        docs = os.path.join(ann.env["HOME"], "docs")
        os.makedirs(docs)
        for k in range(40):
            with open(os.path.join(docs, f"note{k}.md"), "w") as f:
                f.write(f"# Note {k}\n" + "rotate the keys and check the logs\n" * 40)
        ann.run("library", "add", docs, "--title", "Ann's notes", "--team", "Crew 0")
        listener = ann.start("team", "listen")
        listener.stdout.readline()  # "Listening for teammates as …"
        pid = listener.pid
        devices = []
        for m in range(members):
            d = Device(qb, root, f"m{m:02d}")
            invited = ann.run("team", "invite", "--team", f"Crew {m}", "--no-wait")
            d.run("team", "join", re.search(r"qb://team/[A-Za-z0-9_-]+", invited).group(0), "--as", f"Member {m}")
            for k in range(5):
                d.run("memory", "record", f"member {m} learning {k}: pin the tool versions", "--space", "team")
            devices.append(d)
        time.sleep(2)
        before = kib(pid, "VmRSS:")
        kinds_before = resident_by_kind(pid)
        stop = time.monotonic() + load
        syncs, failures = [0], [0]

        def member_loop(d):
            while time.monotonic() < stop:
                out = d.run("team", "sync", check=False)
                syncs[0] += 1
                if "✓ Ann" not in out:
                    failures[0] += 1

        threads = [threading.Thread(target=member_loop, args=(d,)) for d in devices]
        for t in threads:
            t.start()
        peak = before
        while any(t.is_alive() for t in threads):
            peak = max(peak, kib(pid, "VmRSS:"))
            time.sleep(1)
        for t in threads:
            t.join()
        resident = []
        for _ in range(after):
            time.sleep(1)
            resident.append(kib(pid, "VmRSS:"))
        out = {"before": before, "peak": max(peak, kib(pid, "VmHWM:")), "after": resident[-1],
               "after_min": min(resident), "syncs": syncs[0], "failures": failures[0], "mappings": top_mappings(pid),
               "kinds_before": kinds_before, "kinds": resident_by_kind(pid), "threads": kib(pid, "Threads:")}
        return out
    finally:
        if listener:
            listener.send_signal(signal.SIGINT)
            try:
                listener.wait(10)
            except subprocess.TimeoutExpired:
                listener.kill()
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("qb", nargs="?", default="build/dev/qb")
    parser.add_argument("--members", type=int, default=20)
    parser.add_argument("--load", type=int, default=300)
    parser.add_argument("--after", type=int, default=60)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    qb = os.path.abspath(args.qb)
    runs = []
    for r in range(args.rounds):
        run = one_run(qb, args.members, args.load, args.after)
        runs.append(run)
        print(f"run {r + 1}: before {run['before'] / 1024:.1f} MB, peak {run['peak'] / 1024:.1f} MB, "
              f"{args.after} s after {run['after'] / 1024:.1f} MB (lowest {run['after_min'] / 1024:.1f} MB), "
              f"{run['syncs']} syncs, {run['failures']} failed", flush=True)
        for rss, what in run["mappings"]:
            print(f"    {rss:8d} KiB resident in {what}")
        for when in ("kinds_before", "kinds"):
            kinds = sorted(((v[0], v[1], k) for k, v in run[when].items() if v[0] >= 512), reverse=True)
            print(f"    {'before' if when == 'kinds_before' else 'after'}, by kind: " +
                  ", ".join(f"{rss} KiB in {n} x {k}" for rss, n, k in kinds))
        print(f"    {run['threads']} threads after")
    if len(runs) > 1:
        for key in ("before", "peak", "after"):
            values = [run[key] / 1024 for run in runs]
            print(f"{key}: median {statistics.median(values):.1f} MB, spread {min(values):.1f} to {max(values):.1f} MB")
        grown = [(run["after"] - run["before"]) / 1024 for run in runs]
        print(f"after less before: median {statistics.median(grown):.1f} MB, "
              f"spread {min(grown):.1f} to {max(grown):.1f} MB")


if __name__ == "__main__":
    sys.exit(main())
