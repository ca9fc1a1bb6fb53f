#!/usr/bin/env bash
# Short `qb` processes as agents start them, each side alternated run by run with its yardstick
# (bench/support/alternate.py): `qb --version` and `qb list` on an empty store against /bin/true,
# and `qb list` over a goal of 10,000 tasks against the sqlite3 program running the store's own
# queries on the same file and printing every row.
#
#   bench/cli/short_commands.sh [path/to/qb] [runs]     (default: build/dev/qb, 60 rounds)
#
# Needs sqlite3. A second qb (QB_BASELINE=path) is timed beside the first when given.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
qb=$(readlink -f "${1:-$root/build/dev/qb}")
runs=${2:-60}
alternate="python3 $root/bench/support/alternate.py --runs $runs"
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed" >&2; exit 1; }
[ -x "$qb" ] || { echo "no qb at $qb" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Each qb is timed as installed: a copy written front to back, as `install` or a package
# writes it. The linker writes its output in scattered pieces, which the page cache then keeps in
# small pages, and every start maps more of them: alternated, the linker's own file took 12-14%
# more CPU for `qb list` than a copy of it. The copy keeps the name `qb`, which picks the
# command line.
installed() {
  mkdir -p "$work/$2" && cp "$1" "$work/$2/qb" && echo "$work/$2/qb"
}
qb=$(installed "$qb" installed)
[ -n "${QB_BASELINE:-}" ] && QB_BASELINE=$(installed "$(readlink -f "$QB_BASELINE")" baseline)
baseline=()
[ -n "${QB_BASELINE:-}" ] && baseline=("baseline=${QB_BASELINE} --version")

echo "== qb --version and qb list (empty store) against /bin/true"
export QUILLBARROW_HOME=$work/empty
"$qb" list >/dev/null
list_baseline=()
[ -n "${QB_BASELINE:-}" ] && list_baseline=("baseline-list=${QB_BASELINE} list")
$alternate --ratio version/true --ratio list/true \
  "true=/bin/true" "version=$qb --version" "list=$qb list" "${baseline[@]}" "${list_baseline[@]}" \
  $([ -n "${QB_BASELINE:-}" ] && echo "--ratio baseline/true --ratio baseline-list/true")

echo
echo "== qb list over one open goal of 10,000 tasks against the sqlite3 program"
export QUILLBARROW_HOME=$work/big
"$qb" list >/dev/null
# Twenty finished goals of 50 tasks around the listed one, as in a store used for a while; each
# task of the big goal has two criteria, nine in ten have a parent and eight in ten a dependency.
sqlite3 "$QUILLBARROW_HOME/quillbarrow.db" <<'SQL'
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19)
INSERT INTO goals (id, title, description, status, created_at, updated_at, languages)
  SELECT printf('g%03d', i), printf('other goal %d', i), '', 'done',
         '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', '' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO tasks (id, goal_id, title, description, status, position, estimate_minutes, created_at, updated_at)
  SELECT printf('o%05d', i), printf('g%03d', i / 50), 't', '', 'done', i % 50, 15,
         '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00' FROM n;
INSERT INTO goals (id, title, description, status, created_at, updated_at, languages)
  VALUES ('gbig', 'a very large goal', 'with many tasks', 'planned',
          '2026-01-02 00:00:00+00:00', '2026-01-02 00:00:00+00:00', '');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO tasks (id, goal_id, parent_id, title, description, status, position, estimate_minutes, created_at, updated_at)
  SELECT printf('t%05d', i), 'gbig', CASE WHEN i % 10 = 0 THEN NULL ELSE printf('t%05d', i - i % 10) END,
         printf('Task number %d of the big plan', i), printf('Do the part %d carefully and check it twice.', i),
         'todo', i, 15, '2026-01-02 00:00:00+00:00', '2026-01-02 00:00:00+00:00' FROM n;
INSERT INTO criteria (task_id, position, text, met) SELECT id, 0, 'it works', NULL FROM tasks WHERE goal_id = 'gbig';
INSERT INTO criteria (task_id, position, text, met) SELECT id, 1, 'it is tested', NULL FROM tasks WHERE goal_id = 'gbig';
INSERT INTO task_deps (task_id, depends_on)
  SELECT id, printf('t%05d', position - 1) FROM tasks WHERE goal_id = 'gbig' AND position % 10 > 1;
COMMIT;
SQL
[ "$("$qb" list | wc -l)" -eq 10001 ] || { echo "qb list did not print the 10,000 tasks" >&2; exit 1; }
# The statements `qb list` runs: the open goals, then the goal's tasks, criteria and dependencies.
queries="SELECT id, title, description, status, created_at, updated_at, repo, languages, planned_by FROM goals
 WHERE (0 OR status <> 'archived') AND (0 OR status <> 'done') ORDER BY created_at, id;
SELECT id, goal_id, parent_id, title, description, status, position, estimate_minutes, created_at, updated_at,
 completed_at, started_at FROM tasks WHERE goal_id = 'gbig' ORDER BY position;
SELECT c.task_id, c.text, c.met FROM criteria c JOIN tasks t ON t.id = c.task_id WHERE t.goal_id = 'gbig'
 ORDER BY c.task_id, c.position;
SELECT d.task_id, d.depends_on FROM task_deps d JOIN tasks t ON t.id = d.task_id WHERE t.goal_id = 'gbig'
 ORDER BY d.task_id, d.depends_on;"
printf '%s\n' "$queries" > "$work/queries.sql"
big_baseline=()
[ -n "${QB_BASELINE:-}" ] && big_baseline=("baseline-list=${QB_BASELINE} list")
$alternate --ratio qb-list/sqlite3 \
  "qb-list=$qb list" "sqlite3=sqlite3 -init $work/queries.sql $QUILLBARROW_HOME/quillbarrow.db .quit" \
  "${big_baseline[@]}" $([ -n "${QB_BASELINE:-}" ] && echo "--ratio baseline-list/sqlite3")
