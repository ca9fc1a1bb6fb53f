#!/usr/bin/env python3
"""Times whole commands side by side: every round runs each command once, in an order that
rotates from round to round, so that machine noise hits all sides alike. Prints, per command,
the median and spread of its wall time, of its CPU time (user + system) and of its page faults,
then the asked-for ratios as the median of the per-round ratios.

  alternate.py [--runs N] [--warmup N] [--ratio A/B]... [--before NAME=COMMAND]... NAME=COMMAND...

COMMAND is split like a shell line (no shell runs it); its output goes to /dev/null. A --before
command runs, untimed, right before every run of the side it names (a warm-up's too), to put
back the state that side's run starts from; it must succeed.
"""
import argparse
import os
import shlex
import statistics
import sys
import time


def run_once(argv):
    """Runs argv with stdin, stdout and stderr on /dev/null; returns (wall s, cpu s, faults, status)."""
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        t0 = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                            (os.POSIX_SPAWN_DUP2, devnull, 1),
                                            (os.POSIX_SPAWN_DUP2, devnull, 2)])
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - t0
    finally:
        os.close(devnull)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_minflt + usage.ru_majflt, os.waitstatus_to_exitcode(status)


def spread(values):
    """The middle half of the values (25th to 75th percentile)."""
    if len(values) < 4:
        return min(values), max(values)
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=60)
    ap.add_argument("--warmup", type=int, default=3)
    ap.add_argument("--ratio", action="append", default=[], help="NAME_A/NAME_B: A's time over B's")
    ap.add_argument("--before", action="append", default=[], metavar="NAME=COMMAND",
                    help="run COMMAND, untimed, before each run of NAME")
    ap.add_argument("commands", nargs="+", metavar="NAME=COMMAND")
    args = ap.parse_args()
    names, argvs = [], []
    for spec in args.commands:
        name, _, line = spec.partition("=")
        names.append(name)
        argvs.append(shlex.split(line))
    before = {}
    for spec in args.before:
        name, _, line = spec.partition("=")
        if name not in names:
            sys.exit(f"--before names no side: {name}")
        before[name] = shlex.split(line)

    def run_side(i):
        if names[i] in before:
            status = run_once(before[names[i]])[3]
            if status != 0:
                sys.exit(f"the command before {names[i]} exited with {status}")
        return run_once(argvs[i])

    for _ in range(args.warmup):
        for i in range(len(argvs)):
            run_side(i)
    results = {n: [] for n in names}
    for r in range(args.runs):
        order = list(range(len(names)))
        order = order[r % len(order):] + order[:r % len(order)]
        for i in order:
            wall, cpu, faults, status = run_side(i)
            if status != 0:
                sys.exit(f"{names[i]} exited with {status}")
            results[names[i]].append((wall, cpu, faults))

    print(f"{args.runs} rounds, sides alternated; median [25th-75th percentile]")
    print(f"{'command':<22}{'wall ms':>24}{'cpu ms':>24}{'page faults':>14}")
    for n in names:
        wall = [x[0] * 1000 for x in results[n]]
        cpu = [x[1] * 1000 for x in results[n]]
        faults = [x[2] for x in results[n]]
        w0, w1 = spread(wall)
        c0, c1 = spread(cpu)
        print(f"{n:<22}{statistics.median(wall):>8.2f} [{w0:6.2f}-{w1:6.2f}]"
              f"{statistics.median(cpu):>8.2f} [{c0:6.2f}-{c1:6.2f}]{statistics.median(faults):>14.0f}")
    for spec in args.ratio:
        a, _, b = spec.partition("/")
        for what, k in (("wall", 0), ("cpu", 1)):
            per_round = [x[k] / y[k] for x, y in zip(results[a], results[b]) if y[k] > 0]
            r0, r1 = spread(per_round)
            print(f"{a} / {b} ({what}): {statistics.median(per_round):.2f} [{r0:.2f}-{r1:.2f}]")


if __name__ == "__main__":
    main()
