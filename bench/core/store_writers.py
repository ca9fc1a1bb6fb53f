#!/usr/bin/env python3
"""Many writers on one store at once, as agents, hooks and the app make them: for a fixed period
each writer does one write after another, in one of four kinds taken in turn by the writers:

  add   `qb add TITLE`, a new goal;
  done  `qb done TASK --result fail --no-reflect`, an attempt recorded on a task of its own;
  hook  `qb memory hook prompt`, a prompt of a session of its own (the memory ledger's writes);
  api   POST /api/add_goal to one `qb serve`, over a connection of its own.

Every command is a fresh process. Per writer count and per build it prints the attempts, the
failures (a command's non-zero exit, an HTTP error, a hook error in the memory log) and the words
of the first few (an API call's reply of `"ok": false` is a failure), the writes lost (a success whose row is not in the store or ledger at the end),
and the median, 99th percentile and longest time of an attempt, per kind and overall, with the
machine's load average over the period.

  bench/core/store_writers.py [--qb build/dev/qb] [--baseline OTHER_QB] [--writers 20,300]
                              [--seconds 60] [--rounds 1]

With --baseline the two builds run alternately, round by round, for each writer count.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

KINDS = ("add", "done", "hook", "api")


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * len(values) + 0.5)) - 1))
    return values[k]


class Side:
    """One build's store, ledger and server for one run."""

    def __init__(self, qb, work, writers):
        self.qb = qb
        self.work = work
        self.env = dict(os.environ)
        for name in ("LLM_API_KEY", "QB_MEMORY_HOOKS_OFF", "USER_PROMPT"):
            self.env.pop(name, None)
        self.env.update(QUILLBARROW_HOME=os.path.join(work, "data"), QB_MEMORY_HOME=os.path.join(work, "memory"),
                        HOME=work)
        self.app = os.path.join(work, "app")
        os.makedirs(os.path.join(self.app, ".git"))
        subprocess.run([qb, "list"], env=self.env, check=True, stdout=subprocess.DEVNULL)
        # One task for each `done` writer, so that each records attempts on a task of its own.
        db = sqlite3.connect(os.path.join(work, "data", "quillbarrow.db"), timeout=30)
        now = "2026-01-01 00:00:00+00:00"
        db.execute("INSERT INTO goals (id, title, description, status, created_at, updated_at, languages) "
                   "VALUES ('gdone', 'attempts', '', 'planned', ?, ?, '')", (now, now))
        for w in range(writers):
            db.execute("INSERT INTO tasks (id, goal_id, title, description, status, position, estimate_minutes, "
                       "created_at, updated_at) VALUES (?, 'gdone', 't', '', 'todo', ?, 15, ?, ?)",
                       ("d%04d" % w, w, now, now))
        db.commit()
        db.close()
        # A page with the token's place, so that the token can be read as the app reads it.
        static = os.path.join(work, "static")
        os.makedirs(static)
        with open(os.path.join(static, "index.html"), "w") as f:
            f.write('<html><head><meta name="qb-token" content=""></head><body></body></html>')
        self.serve = subprocess.Popen([qb, "serve", "--port", "0", "--static", static, "--no-sync"], env=self.env,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.serve.stdout.readline()
        m = re.search(r"127\.0\.0\.1:(\d+)", line)
        if not m:
            raise SystemExit("qb serve did not say where it listens: %r" % line)
        self.port = int(m.group(1))
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", "/")
        page = c.getresponse().read().decode()
        c.close()
        m = re.search(r'name="qb-token" content="([^"]+)"', page)
        if not m:
            raise SystemExit("no token in the page of qb serve")
        self.token = m.group(1)

    def close(self):
        self.serve.terminate()
        self.serve.wait()

    # One attempt; returns the failure's words, or None on success.
    def attempt(self, kind, writer, n):
        if kind == "add":
            r = subprocess.run([self.qb, "add", "add-%d-%d" % (writer, n)], env=self.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
            return None if r.returncode == 0 else (r.stderr.strip() or "exit %d" % r.returncode)
        if kind == "done":
            r = subprocess.run([self.qb, "done", "d%04d" % writer, "--result", "fail", "--no-reflect", "--notes",
                                "n-%d-%d" % (writer, n)], env=self.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
            return None if r.returncode == 0 else (r.stderr.strip() or "exit %d" % r.returncode)
        if kind == "hook":
            payload = json.dumps({"session_id": "h-%d-%d" % (writer, n), "cwd": self.app,
                                  "prompt": "why does the build fail after the upgrade"})
            r = subprocess.run([self.qb, "memory", "hook", "prompt"], env=self.env, input=payload,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            return None if r.returncode == 0 else (r.stderr.strip() or "exit %d" % r.returncode)
        body = json.dumps({"text": "api-%d-%d" % (writer, n)})
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
            c.request("POST", "/api/add_goal", body=body,
                      headers={"x-qb-token": self.token, "Content-Type": "application/json"})
            reply = c.getresponse()
            text = reply.read().decode(errors="replace")
            c.close()
        except OSError as e:
            return "connection: %s" % e
        if reply.status != 200:
            return "HTTP %d %s" % (reply.status, text.strip()[:200])
        try:
            answer = json.loads(text)
        except ValueError:
            return "not JSON: %s" % text[:200]
        return None if answer.get("ok") else str(answer.get("error", text))[:200]

    # The writes that made it, per kind: the names of the rows in the store and the ledger.
    def stored(self):
        db = sqlite3.connect(os.path.join(self.work, "data", "quillbarrow.db"), timeout=60)
        titles = [t for (t,) in db.execute("SELECT title FROM goals")]
        notes = [n for (n,) in db.execute("SELECT notes FROM attempts")]
        db.close()
        ledger = sqlite3.connect(os.path.join(self.work, "memory", "ledger.db"), timeout=60)
        keys = [k for (k,) in ledger.execute("SELECT k FROM meta WHERE k LIKE 'prompted:h-%'")]
        ledger.close()
        return {
            "add": set(t for t in titles if t.startswith("add-")),
            "api": set(t for t in titles if t.startswith("api-")),
            "done": set(notes),
            "hook": set(k[len("prompted:"):] for k in keys),
        }

    # Hook errors go to the memory log, not to the exit status: the sessions they name failed.
    def hook_errors(self):
        path = os.path.join(self.work, "memory", "memory.log")
        if not os.path.exists(path):
            return []
        with open(path, errors="replace") as f:
            return [line.strip() for line in f if "hook error" in line]


def key_of(kind, writer, n):
    return {"add": "add-%d-%d", "api": "api-%d-%d", "done": "n-%d-%d", "hook": "h-%d-%d"}[kind] % (writer, n)


def run(qb, writers, seconds):
    work = tempfile.mkdtemp(prefix="qb-writers-")
    try:
        side = Side(qb, work, writers)
        results = []  # (kind, key, seconds, failure)
        lock = threading.Lock()
        deadline = time.monotonic() + seconds
        start = threading.Barrier(writers + 1)

        def writer(w):
            kind = KINDS[w % len(KINDS)]
            start.wait()
            n = 0
            while time.monotonic() < deadline:
                began = time.monotonic()
                failure = side.attempt(kind, w, n)
                took = time.monotonic() - began
                with lock:
                    results.append((kind, key_of(kind, w, n), took, failure))
                n += 1

        threads = [threading.Thread(target=writer, args=(w,)) for w in range(writers)]
        for t in threads:
            t.start()
        load_before = os.getloadavg()[0]
        start.wait()
        for t in threads:
            t.join()
        load_after = os.getloadavg()[0]
        side.close()
        hook_errors = side.hook_errors()
        stored = side.stored()
        report = {"writers": writers, "seconds": seconds, "load": (load_before, load_after), "kinds": {}}
        for kind in KINDS:
            rows = [r for r in results if r[0] == kind]
            failures = [r[3] for r in rows if r[3] is not None]
            missing = [r for r in rows if r[3] is None and r[1] not in stored[kind]]
            lost = len(missing)
            if kind == "hook":
                # A hook's failure goes to the memory log, not to its exit status, and the log does
                # not name the session: a missing row is a failure as far as errors were logged.
                logged = min(len(hook_errors), len(missing))
                failures += [hook_errors[i] for i in range(logged)]
                lost -= logged
            report["kinds"][kind] = {"rows": rows, "failures": len(failures), "lost": lost,
                                     "words": sorted(set(w[:120] for w in failures))[:3]}
        report["kinds"]["all"] = {"rows": results, "failures": sum(report["kinds"][k]["failures"] for k in KINDS),
                                  "lost": sum(report["kinds"][k]["lost"] for k in KINDS), "words": []}
        for k in report["kinds"].values():
            times = [r[2] for r in k.pop("rows")]
            k.update(attempts=len(times), p50=percentile(times, 50), p99=percentile(times, 99),
                     max=max(times) if times else float("nan"))
        report["hook_log_errors"] = len(hook_errors)
        return report
    finally:
        shutil.rmtree(work, ignore_errors=True)


def show(label, r):
    la, lb = r["load"]
    print("%s, %d writers, %d s (load average %.1f before, %.1f after; hook errors logged: %d)" %
          (label, r["writers"], r["seconds"], la, lb, r["hook_log_errors"]))
    print("  %-5s %9s %9s %6s %8s %8s %8s" % ("kind", "attempts", "failures", "lost", "p50 s", "p99 s", "max s"))
    for kind in KINDS + ("all",):
        k = r["kinds"][kind]
        print("  %-5s %9d %9d %6d %8.2f %8.2f %8.2f" % (kind, k["attempts"], k["failures"], k["lost"], k["p50"],
                                                        k["p99"], k["max"]))
    for kind in KINDS:
        for w in r["kinds"][kind]["words"]:
            print("    %s failure: %s" % (kind, w))
    sys.stdout.flush()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--qb", default=os.path.join(here, "..", "..", "build", "dev", "qb"))
    p.add_argument("--baseline", help="another qb, run alternately with the first")
    p.add_argument("--writers", default="20,300")
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--rounds", type=int, default=1)
    a = p.parse_args()
    sides = [("this build", os.path.realpath(a.qb))]
    if a.baseline:
        sides.append(("baseline", os.path.realpath(a.baseline)))
    for writers in [int(w) for w in a.writers.split(",")]:
        for rnd in range(a.rounds):
            order = sides if rnd % 2 == 0 else list(reversed(sides))
            for label, qb in order:
                show("%s (round %d)" % (label, rnd + 1), run(qb, writers, a.seconds))


if __name__ == "__main__":
    main()
