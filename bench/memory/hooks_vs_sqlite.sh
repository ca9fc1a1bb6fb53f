#!/usr/bin/env bash
# Whole hook processes as a coding agent starts them, fresh each time, alternated run by run with
# their yardsticks (bench/support/alternate.py):
#   1. `qb memory hook prompt` on a ledger of 10,000 learnings (the recall digest benchmark's
#      memory home), a later prompt of a running session that delivers a digest, against the
#      sqlite3 program reading the session's meta keys, running the grading-window query and the
#      recall's two full-text queries and a vec0 nearest-neighbour query on a copy of the same
#      ledger. The session's earlier prompt was on another topic; what it showed is put back,
#      untimed, before each timed prompt, so that every one finds its results new (a prompt whose
#      results were all shown before delivers nothing). The memory log must record a digest with
#      new lines for every timed prompt, or the script fails;
#   2. `qb memory hook research` for a plain Bash call against sqlite3 opening the same ledger and
#      reading the session's served rows;
# both against /bin/true, the floor of starting a process. Every side is started through
# `sh -c 'exec … < payload'`, so all of them pay the same shell start and read the same file.
#
#   bench/memory/hooks_vs_sqlite.sh [path/to/qb] [runs]   (default: build/dev/qb, 40 rounds)
#
# Needs sqlite3, the bench_memory executable (it writes the memory home) and the npm packages
# (sqlite-vec's vec0 library).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
qb=$(readlink -f "${1:-$root/build/dev/qb}")
runs=${2:-40}
bench_memory=$(dirname "$qb")/bench/bench_memory
vec0=$root/node_modules/sqlite-vec-linux-x64/vec0
warmup=3
alternate="python3 $root/bench/support/alternate.py --runs $runs --warmup $warmup"
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed" >&2; exit 1; }
[ -x "$qb" ] || { echo "no qb at $qb" >&2; exit 1; }
[ -x "$bench_memory" ] || { echo "no bench_memory at $bench_memory" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p app/.git
export QUILLBARROW_HOME=$work/data QB_MEMORY_HOME=$work/memory
unset QB_MEMORY_HOOKS_OFF LLM_API_KEY USER_PROMPT
QB_BENCH_RECALL_MAKE=10000:$QB_MEMORY_HOME "$bench_memory" --benchmark_filter=BM_RecallChild >/dev/null
cp "$QB_MEMORY_HOME/ledger.db" peer.db
sqlite3 peer.db ".load $vec0" "CREATE VIRTUAL TABLE vec_items USING vec0(embedding float[384])" \
  "INSERT INTO vec_items (rowid, embedding) SELECT rowid, vec FROM vectors"
# The query vector: the stored vector of one learning stands in for the prompt's.
qvec=$(sqlite3 peer.db "SELECT hex(vec) FROM vectors LIMIT 1")

prompt="npm test fails on CI after upgrading node, the cache looks stale"
earlier="docker build hangs after the upgrade, what was the fix"
printf '{"session_id":"bench","cwd":"%s","prompt":"%s"}' "$work/app" "$prompt" > prompt.json
printf '{"session_id":"bench","cwd":"%s","prompt":"%s"}' "$work/app" "$earlier" > earlier.json
printf '{"session_id":"bench","cwd":"%s","tool_name":"Bash","tool_use_id":"t1","permission_mode":"default","tool_input":{"command":"ls -la"}}' \
  "$work/app" > bash.json
# One prompt first, on another topic, so the session has its start, prompt time and shown list as
# in a running session; that list is what each timed prompt starts from.
"$qb" memory hook prompt < earlier.json > /dev/null
shown=$QB_MEMORY_HOME/cache/shown/bench.json
[ -s "$shown" ] || { echo "the first prompt left no shown list at $shown" >&2; exit 1; }
cp "$shown" shown.json
cp shown.json "$shown"
"$qb" memory hook prompt < prompt.json | grep -q '"additionalContext"' ||
  { echo "the timed prompt delivers no digest" >&2; exit 1; }

cat > prompt.sql <<SQL
SELECT v FROM meta WHERE k = 'prompt_at:bench';
SELECT v FROM meta WHERE k = 'started_at:bench';
SELECT count(*) FROM (SELECT json FROM events WHERE type IN ('served', 'graded') AND at >= '2000-01-01'
  AND json LIKE '%bench%' ORDER BY at, id);
SELECT count(*) FROM (SELECT uuid FROM episodes_fts WHERE episodes_fts MATCH '"npm" AND "test" AND "fails"'
  ORDER BY bm25(episodes_fts) LIMIT 100);
SELECT count(*) FROM (SELECT uuid FROM episodes_fts WHERE episodes_fts MATCH '"npm" OR "test" OR "fails" OR "ci"
  OR "upgrading" OR "node" OR "cache" OR "stale"' ORDER BY bm25(episodes_fts) LIMIT 100);
SELECT count(*) FROM (SELECT rowid FROM vec_items WHERE embedding MATCH X'$qvec' AND k = 100);
SQL
cat > research.sql <<SQL
SELECT count(*) FROM (SELECT json FROM events WHERE type = 'served' AND json LIKE '%bench%' ORDER BY at DESC, id);
SQL

echo "== qb memory hook prompt delivering a digest (10,000 learnings) against sqlite3 and /bin/true"
log=$QB_MEMORY_HOME/memory.log
logged=$(wc -l < "$log")
$alternate --ratio prompt/sqlite3 --ratio prompt/true --before "prompt=cp shown.json $shown" \
  "true=sh -c 'exec /bin/true < prompt.json'" \
  "prompt=sh -c 'exec $qb memory hook prompt < prompt.json'" \
  "sqlite3=sh -c 'exec sqlite3 -cmd \".load $vec0\" peer.db < prompt.sql'"
# Every timed prompt (and warm-up) recalled for the session and showed new lines.
digests=$(tail -n +$((logged + 1)) "$log" | grep -c '^[^ ]* recall task bench ' || true)
empty=$(tail -n +$((logged + 1)) "$log" | grep -c '^[^ ]* recall task bench .*, 0 new, ' || true)
[ "$digests" -eq $((runs + warmup)) ] && [ "$empty" -eq 0 ] ||
  { echo "of $((runs + warmup)) prompts, $digests recalled and $empty of those delivered no digest" >&2; exit 1; }
echo "each of the $digests prompts (warm-ups included) delivered a digest"

echo
echo "== qb memory hook research (plain Bash call) against sqlite3 and /bin/true"
$alternate --ratio research/sqlite3 --ratio research/true \
  "true=sh -c 'exec /bin/true < bash.json'" \
  "research=sh -c 'exec $qb memory hook research < bash.json'" \
  "sqlite3=sh -c 'exec sqlite3 peer.db < research.sql'"
