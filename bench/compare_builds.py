#!/usr/bin/env python3
"""Compares one benchmark executable built from two trees (before and after a change).

Runs the two in turn, the order swapping every round, and prints for each benchmark and side
the median real time of its runs, the interquartile range and the fastest and slowest run.
Usage: bench/compare_builds.py BEFORE_EXE AFTER_EXE ROUNDS FILTER [benchmark flags...]
e.g.   bench/compare_builds.py /tmp/main/bench_p2p build/dev/bench/bench_p2p 16 Quic
"""
import json
import statistics
import subprocess
import sys


def quantile(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p
    f = int(k)
    c = min(f + 1, len(values) - 1)
    return values[f] + (values[c] - values[f]) * (k - f)


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    before, after, rounds, pattern = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    extra = sys.argv[5:]
    sides = [("before", before), ("after", after)]
    times = {"before": {}, "after": {}}
    units = {}
    for r in range(rounds):
        for side, exe in (sides if r % 2 == 0 else list(reversed(sides))):
            out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_filter=" + pattern] + extra,
                                 capture_output=True, text=True, check=True).stdout
            for b in json.loads(out)["benchmarks"]:
                if b.get("run_type") != "iteration":
                    continue
                times[side].setdefault(b["name"], []).append(b["real_time"])
                units[b["name"]] = b["time_unit"]
    print(f"{'benchmark':32} {'side':6} {'median':>10} {'IQR':>9} {'fastest..slowest':>22}  runs")
    for name in times["before"]:
        for side in ("before", "after"):
            v = times[side].get(name, [])
            if not v:
                continue
            print(f"{name:32} {side:6} {statistics.median(v):10.3f} {quantile(v, .75) - quantile(v, .25):9.3f} "
                  f"{min(v):10.3f}..{max(v):<10.3f}  {len(v)} ({units[name]})")


if __name__ == "__main__":
    main()
