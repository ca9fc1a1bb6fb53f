#!/usr/bin/env python3
"""`qb serve`'s two listings the app asks for most, `POST /api/today` and `POST /api/goals`, on a
store of 1,000 tasks, against the sqlite3 program running the same statements on the same file
and writing their rows as JSON (`.mode json`).

  bench/cli/serve_vs_sqlite.py [path/to/qb] [--rounds N] [--requests N] [--tasks N] [--baseline QB]

The store: two goals of 500 tasks (as bench/support/task_plans.hpp fills), each task with two
criteria, nine in ten under a parent and eight in ten depending on the task before. Each round
sends `--requests` requests of one kind to the server over one kept-alive connection and reads
the server's CPU time (user + system, /proc) before and after, then runs sqlite3 once with the
same statements repeated as often, and reads its CPU time (wait4); a sqlite3 run with the
statements once is subtracted, so that its process start is not counted. The sides take turns,
their order swapped round by round. Prints, per kind, the median and spread (min-max) of CPU per
request, the server's wall time per request as the client sees it, the reply's size, and qb / sqlite3.
sqlite3 reads the store qb made, so it has the same indexes (the tasks of a goal by status among
them). A `--baseline` qb shares that store, so it must read the same store version: to compare
with a build from before a migration, run this once per build instead, builds alternated.
Needs sqlite3.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

NOW = "2026-01-02 00:00:00+00:00"

GOAL_COLUMNS = "id, title, description, status, created_at, updated_at, repo, languages, planned_by"
TASK_COLUMNS = ("id, goal_id, parent_id, title, description, status, position, estimate_minutes, created_at, "
                "updated_at, completed_at, started_at")


def fill_store(path, tasks):
    db = sqlite3.connect(path)
    goals = max(1, tasks // 500)
    for g in range(goals):
        gid = "g%03d" % g
        db.execute("INSERT INTO goals (id, title, description, status, created_at, updated_at, languages) "
                   "VALUES (?, ?, 'a goal of the benchmark', 'planned', ?, ?, '')", (gid, "goal %d" % g, NOW, NOW))
        for i in range(tasks // goals):
            tid = "t%03d%05d" % (g, i)
            parent = None if i % 10 == 0 else "t%03d%05d" % (g, i - i % 10)
            db.execute("INSERT INTO tasks (id, goal_id, parent_id, title, description, status, position, "
                       "estimate_minutes, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'todo', ?, 15, ?, ?)",
                       (tid, gid, parent, "Task number %d of goal %d" % (i, g),
                        "Do the part %d carefully and check it twice." % i, i, NOW, NOW))
            for pos, text in enumerate(("it works", "it is tested")):
                db.execute("INSERT INTO criteria (task_id, position, text, met) VALUES (?, ?, ?, NULL)",
                           (tid, pos, text))
            if i % 10 > 1:
                db.execute("INSERT INTO task_deps (task_id, depends_on) VALUES (?, ?)",
                           (tid, "t%03d%05d" % (g, i - 1)))
    db.commit()
    db.close()


def goal_statements(goal):
    """What reading one goal's tasks runs: the tasks, their criteria and their dependencies."""
    return [
        f"SELECT {TASK_COLUMNS} FROM tasks WHERE goal_id = '{goal}' ORDER BY position;",
        f"SELECT c.task_id, c.text, c.met FROM criteria c JOIN tasks t ON t.id = c.task_id WHERE t.goal_id = '{goal}'"
        " ORDER BY t.position, t.rowid, c.position;",
        f"SELECT d.task_id, d.depends_on FROM task_deps d JOIN tasks t ON t.id = d.task_id WHERE t.goal_id = '{goal}'"
        " ORDER BY t.position, t.rowid, d.depends_on;",
    ]


def task_statements(task):
    """What reading one task whole runs."""
    return [
        f"SELECT {TASK_COLUMNS} FROM tasks WHERE id = '{task}';",
        f"SELECT text, met FROM criteria WHERE task_id = '{task}' ORDER BY position;",
        f"SELECT depends_on FROM task_deps WHERE task_id = '{task}' ORDER BY depends_on;",
    ]


def ready_statement(goal, status, limit):
    """The tasks of a goal that can be worked on now (core/store/goals.cpp)."""
    return f"""SELECT t.id FROM tasks t WHERE t.goal_id = '{goal}' AND t.status = '{status}'
 AND NOT EXISTS (SELECT 1 FROM task_deps d JOIN tasks x ON x.id = d.depends_on
  WHERE d.task_id = t.id AND x.goal_id = t.goal_id AND x.status NOT IN ('done', 'cancelled'))
 AND NOT EXISTS (SELECT 1 FROM tasks c WHERE c.parent_id = t.id AND c.goal_id = t.goal_id)
 AND NOT EXISTS (SELECT 1 FROM tasks p WHERE p.id = t.parent_id AND p.goal_id = t.goal_id
  AND (p.status IN ('blocked', 'cancelled') OR EXISTS (SELECT 1 FROM task_deps pd JOIN tasks px ON px.id = pd.depends_on
   WHERE pd.task_id = p.id AND px.goal_id = p.goal_id AND px.status NOT IN ('done', 'cancelled'))))
 ORDER BY t.position, t.rowid LIMIT {limit};"""


def statements(path, kind, today):
    """The statements `qb serve` runs for one request of `kind`, as plain SQL on this store."""
    db = sqlite3.connect(path)
    goals = [r[0] for r in db.execute("SELECT id FROM goals WHERE status NOT IN ('archived', 'done') "
                                      "ORDER BY created_at, id")]
    db.close()
    out = [f"SELECT {GOAL_COLUMNS} FROM goals WHERE status <> 'archived' AND status <> 'done' ORDER BY created_at, id;"]
    if kind == "goals":
        for g in goals:
            out += goal_statements(g)
        return out
    # today: the ready tasks, in progress first, each read whole, with its goal's and its
    # parent's titles (each read once).
    in_progress = [t for t in today if t["status"] == "in_progress"]
    for status, picked in (("in_progress", in_progress), ("todo", today[len(in_progress):])):
        left = 20 - (len(in_progress) if status == "todo" else 0)
        for g in goals:
            if left <= 0:
                break
            out.append(ready_statement(g, status, left))
            mine = [t for t in picked if t["goal_id"] == g]
            for t in mine:
                out += task_statements(t["id"])
            left -= len(mine)
    for g in dict.fromkeys(t["goal_id"] for t in today):
        out.append(f"SELECT {GOAL_COLUMNS} FROM goals WHERE id = '{g}';")
    for p in dict.fromkeys(t["parent_id"] for t in today if t.get("parent_id")):
        out.append(f"SELECT title FROM tasks WHERE id = '{p}';")
    return out


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, qb, env, work):
        static = os.path.join(work, "static")
        os.makedirs(static, exist_ok=True)
        with open(os.path.join(static, "index.html"), "w") as f:
            f.write('<html><head><meta name="qb-token" content=""></head><body></body></html>')
        self.proc = subprocess.Popen([qb, "serve", "--port", "0", "--static", static, "--no-sync"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        m = re.search(r"127\.0\.0\.1:(\d+)", self.proc.stdout.readline())
        if not m:
            sys.exit("qb serve did not say where it listens")
        self.conn = http.client.HTTPConnection("127.0.0.1", int(m.group(1)), timeout=60)
        self.conn.request("GET", "/")
        page = self.conn.getresponse().read().decode()
        self.token = re.search(r'name="qb-token" content="([^"]+)"', page).group(1)

    def send(self, name):
        """The reply's body, read whole but not parsed."""
        self.conn.request("POST", "/api/" + name, body="{}",
                          headers={"x-qb-token": self.token, "Content-Type": "application/json"})
        body = self.conn.getresponse().read()
        if not body.startswith(b'{"ok":true,'):
            sys.exit(f"/api/{name} failed: {body[:200]!r}")
        return body

    def call(self, name):
        body = self.send(name)
        return json.loads(body)["value"], len(body)

    def round(self, name, requests):
        """CPU ms per request, wall ms per request (the client's own work but reading is not counted)."""
        c0, t0 = cpu_of(self.proc.pid), time.perf_counter()
        for _ in range(requests):
            self.send(name)
        return (cpu_of(self.proc.pid) - c0) * 1000 / requests, (time.perf_counter() - t0) * 1000 / requests

    def close(self):
        self.conn.close()
        self.proc.terminate()
        self.proc.wait()


def sqlite3_cpu_ms(db, script):
    with open(os.devnull, "w") as null:
        p = subprocess.Popen(["sqlite3", "-bail", "-json", db], stdin=open(script), stdout=null)
        _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit("sqlite3 failed")
    return (usage.ru_utime + usage.ru_stime) * 1000


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("qb", nargs="?", default=os.path.join(os.path.dirname(__file__), "../../build/dev/qb"))
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--requests", type=int, default=100)
    ap.add_argument("--tasks", type=int, default=1000)
    ap.add_argument("--baseline", help="another qb, timed as a third side")
    args = ap.parse_args()
    if not shutil.which("sqlite3"):
        sys.exit("sqlite3 is not installed")
    work = tempfile.mkdtemp()
    try:
        env = dict(os.environ, QUILLBARROW_HOME=os.path.join(work, "data"), QB_MEMORY_HOME=os.path.join(work, "memory"),
                   HOME=work)
        qbs = {"qb": os.path.abspath(args.qb)}
        if args.baseline:
            qbs["baseline"] = os.path.abspath(args.baseline)
        subprocess.run([qbs["qb"], "list"], env=env, check=True, stdout=subprocess.DEVNULL)
        db = os.path.join(work, "data", "quillbarrow.db")
        fill_store(db, args.tasks)
        servers = {name: Server(path, env, os.path.join(work, name)) for name, path in qbs.items()}
        load = os.getloadavg()[0]
        for kind in ("today", "goals"):
            value, size = servers["qb"].call(kind)
            sql = statements(db, kind, value.get("tasks", []))
            once, many = os.path.join(work, "once.sql"), os.path.join(work, "many.sql")
            with open(once, "w") as f:
                f.write("\n".join(sql) + "\n")
            with open(many, "w") as f:
                f.write("\n".join(sql * args.requests) + "\n")
            cpu = {n: [] for n in list(servers) + ["sqlite3"]}
            wall = {n: [] for n in servers}
            for r in range(args.rounds):
                sides = list(servers) + ["sqlite3"]
                sides = sides[r % len(sides):] + sides[:r % len(sides)]
                for side in sides:
                    if side == "sqlite3":
                        cpu[side].append((sqlite3_cpu_ms(db, many) - sqlite3_cpu_ms(db, once)) / (args.requests - 1))
                    else:
                        c, w = servers[side].round(kind, args.requests)
                        cpu[side].append(c)
                        wall[side].append(w)
            print(f"== POST /api/{kind}: {args.tasks} tasks, reply {size / 1024:.1f} KiB, {len(sql)} statements; "
                  f"{args.rounds} rounds of {args.requests}, sides alternated; load {load:.1f} -> {os.getloadavg()[0]:.1f}")
            print("side        cpu ms/request, median (min-max)    wall ms/request")
            for side, values in cpu.items():
                w = f"{statistics.median(wall[side]):8.3f}" if side in wall else ""
                print(f"{side:<10}{statistics.median(values):10.3f} ({min(values):.3f}-{max(values):.3f}){w:>24}")
            for side in servers:
                ratios = [a / b for a, b in zip(cpu[side], cpu["sqlite3"]) if b > 0]
                print(f"{side} / sqlite3 (cpu): {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
            load = os.getloadavg()[0]
        for s in servers.values():
            s.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
