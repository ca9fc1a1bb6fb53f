#!/usr/bin/env bash
# Whole-command comparison with Taskwarrior: `qb list` against `task list` and `qb add` against
# `task add`, each tool holding 1,000 tasks in a store of its own under a temporary folder. The
# sides alternate run by run (bench/support/alternate.py), with /bin/true as the yardstick.
#
#   bench/cli/tasks_vs_taskwarrior.sh [path/to/qb] [runs]     (default: build/dev/qb, 60 rounds)
#
# Needs task (Taskwarrior) and sqlite3. Prints each side's median and spread, and the ratios.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
qb=${1:-$root/build/dev/qb}
qb=$(readlink -f "$qb")
runs=${2:-60}
for tool in task sqlite3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$qb" ] || { echo "no qb at $qb" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUILLBARROW_HOME=$work/qb
export TASKRC=$work/taskrc
export TASKDATA=$work/task
mkdir -p "$TASKDATA" "$work/cwd"
cd "$work/cwd"
printf 'data.location=%s\nconfirmation=off\nnews.version=9.9.9\n' "$TASKDATA" > "$TASKRC"

# qb: ten planned goals of 100 tasks, each task with one criterion.
"$qb" list >/dev/null
sqlite3 "$QUILLBARROW_HOME/quillbarrow.db" <<'SQL'
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO goals (id, title, description, status, created_at, updated_at, languages)
  SELECT printf('g%05d', i / 100), printf('Goal number %d', i / 100), '', 'planned',
         '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', ''
  FROM n WHERE i % 100 = 0;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO tasks (id, goal_id, title, description, status, position, estimate_minutes, created_at, updated_at)
  SELECT printf('t%05d', i), printf('g%05d', i / 100), printf('Task number %d of the benchmark', i), '',
         'todo', i % 100, 30, '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00'
  FROM n;
INSERT INTO criteria (task_id, position, text, met) SELECT id, 0, 'it works', NULL FROM tasks;
COMMIT;
SQL

# Taskwarrior: the same 1,000 tasks in ten projects.
python3 - "$work/tasks.json" <<'PY'
import json, sys, uuid
tasks = [{"uuid": str(uuid.uuid4()), "status": "pending", "entry": "20260101T000000Z",
          "description": f"Task number {i} of the benchmark", "project": f"goal{i // 100}"} for i in range(1000)]
open(sys.argv[1], "w").write(json.dumps(tasks))
PY
task rc.verbose=nothing import "$work/tasks.json" >/dev/null 2>&1
echo "qb tasks: $(sqlite3 "$QUILLBARROW_HOME/quillbarrow.db" 'SELECT count(*) FROM tasks')," \
     "Taskwarrior tasks: $(task rc.verbose=nothing count)"

alternate="python3 $root/bench/support/alternate.py --runs $runs"
$alternate --ratio "task list/qb list" "true=/bin/true" "qb list=$qb list" "task list=task list"
$alternate --ratio "task add/qb add" "true=/bin/true" "qb add=$qb add 'Write the release notes'" \
  "task add=task add Write the release notes"
