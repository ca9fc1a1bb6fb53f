#!/usr/bin/env bash
# Whole-command comparison of running .side files: `qb test --side … --no-visual --no-reflect`
# against the npm selenium-side-runner (pinned in package.json), both on one chromedriver that
# this script starts, with the same chromium arguments and a fresh session per test. Each side
# runs a project of 20 passing tests of about 10 commands on a loopback page, and one of a single
# such test; the sides alternate run by run (bench/support/alternate.py). The marginal cost of a
# test is (20 tests - 1 test) / 19. The peer runs with one worker, as ours does, and also as its
# users run it: at its default number of workers (one per core) on the same 20 tests in a suite
# marked parallel, so that the workers have tests to share.
#
# The peer takes its capabilities as one text that its own parser (capabilities.parseString)
# splits into pairs; a list written in brackets is cut at every comma, window-size=1280,900
# included. They are given as a JSON object instead, which it reads whole, and the script checks
# with that parser that the peer gets exactly the arguments ours gets.
#
#   bench/core/side_runner_vs_selenium.sh [path/to/qb] [runs]     (default: build/dev/qb, 3 rounds)
# It ends with the compatibility suite run by the peer, listing every result that differs from ours.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
qb=$(readlink -f "${1:-$root/build/dev/qb}")
runs=${2:-3}
peer=$root/node_modules/.bin/selenium-side-runner
for tool in chromedriver chromium python3 node; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$peer" ] || { echo "run scripts/setup: no selenium-side-runner in node_modules" >&2; exit 1; }

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
page_port=$((30000 + RANDOM % 10000))
driver_port=$((40000 + RANDOM % 10000))
python3 -m http.server "$page_port" --bind 127.0.0.1 --directory "$root/tests/data/side_compat" >/dev/null 2>&1 &
pids+=($!)
chromedriver --port="$driver_port" >/dev/null 2>&1 &
pids+=($!)
sleep 1
base=http://127.0.0.1:$page_port
driver=http://127.0.0.1:$driver_port

# Chromium's arguments, one JSON list for both sides (also a TOML array).
args='["--headless=new","--no-sandbox","--disable-gpu","--window-size=1280,900","--disable-search-engine-choice-screen"]'
peer_caps="browserName=chrome goog:chromeOptions={\"args\":$args}"
parsed=$(cd "$root" && node -e '
  const { parseString } = require("selenium-side-runner/dist/capabilities");
  console.log(JSON.stringify(parseString(process.argv[1])));' "$peer_caps")
expected="{\"browserName\":\"chrome\",\"goog:chromeOptions\":{\"args\":$args}}"
[ "$parsed" = "$expected" ] || { echo "selenium-side-runner reads the capabilities as $parsed, not $expected" >&2; exit 1; }
export QUILLBARROW_HOME=$work/qb
mkdir -p "$QUILLBARROW_HOME"
cat > "$QUILLBARROW_HOME/config.toml" <<TOML
[test]
webdriver_url = "$driver"
timeout_secs = 5
capabilities = { browserName = "chrome", "goog:chromeOptions" = { args = $args } }
TOML

# The projects: n copies of one test of ten commands, in one suite without a kept session; the
# parallel one is for the peer at its default workers.
python3 - "$work" "$base" <<'PY'
import json, sys, uuid
work, base = sys.argv[1], sys.argv[2]
def cmd(c, t="", v=""):
    return {"id": str(uuid.uuid4()), "comment": "", "command": c, "target": t, "targets": [], "value": v}
def test(i):
    return {"id": str(uuid.uuid4()), "name": f"test {i}", "commands": [
        cmd("open", "/compat.html"), cmd("click", "id=btn"), cmd("assertText", "id=out", "clicked 1"),
        cmd("type", "id=name", "abc"), cmd("assertValue", "id=name", "abc"), cmd("click", "id=box"),
        cmd("assertChecked", "id=box"), cmd("select", "id=sel", "label=Gamma"),
        cmd("assertSelectedValue", "id=sel", "c"), cmd("assertTitle", "Compat page")]}
for n, parallel, name in ((1, False, "bench-1"), (20, False, "bench-20"), (20, True, "bench-20-parallel")):
    tests = [test(i) for i in range(n)]
    project = {"id": str(uuid.uuid4()), "version": "2.0", "name": name, "url": base, "urls": [base],
               "plugins": [], "tests": tests,
               "suites": [{"id": str(uuid.uuid4()), "name": "Default Suite", "persistSession": False,
                           "parallel": parallel, "timeout": 300, "tests": [t["id"] for t in tests]}]}
    json.dump(project, open(f"{work}/{name}.side", "w"), indent=2)
PY

# Both must pass before anything is timed.
for n in 1 20; do
  echo "checking bench-$n.side" >&2
  "$qb" test --side "$work/bench-$n.side" --no-visual --no-reflect >/dev/null
  "$peer" -s "$driver" -w 1 -j '"--forceExit"' --base-url "$base" -c "$peer_caps" \
    "$work/bench-$n.side" >/dev/null 2>&1 || { echo "selenium-side-runner failed on bench-$n.side" >&2; exit 1; }
done
echo "checking bench-20-parallel.side" >&2
"$peer" -s "$driver" -j '"--forceExit"' --base-url "$base" -c "$peer_caps" \
  "$work/bench-20-parallel.side" >/dev/null 2>&1 || { echo "selenium-side-runner failed on bench-20-parallel.side" >&2; exit 1; }

python3 "$root/bench/support/alternate.py" --runs "$runs" --warmup 0 \
  --ratio qb20/peer20 --ratio qb1/peer1 --ratio qb20/peer20_default_workers \
  "qb1=$qb test --side $work/bench-1.side --no-visual --no-reflect" \
  "qb20=$qb test --side $work/bench-20.side --no-visual --no-reflect" \
  "peer1=$peer -s $driver -w 1 -j '\"--forceExit\"' --base-url $base -c '$peer_caps' $work/bench-1.side" \
  "peer20=$peer -s $driver -w 1 -j '\"--forceExit\"' --base-url $base -c '$peer_caps' $work/bench-20.side" \
  "peer20_default_workers=$peer -s $driver -j '\"--forceExit\"' --base-url $base -c '$peer_caps' $work/bench-20-parallel.side"

# Compatibility: the peer on the compatibility suite (locators written in the forms it knows),
# every result that differs from ours listed.
echo "compatibility suite: differing results" >&2
python3 "$root/bench/core/side_compat_diff.py" peer-side "$root/tests/data/side_compat/compat.side" "$work/compat-peer.side"
"$peer" -s "$driver" -w 1 -t 5000 -j '"--forceExit"' --base-url "$base" -c "$peer_caps" \
  -o "$work/compat-results" "$work/compat-peer.side" >/dev/null 2>&1 || true
python3 "$root/bench/core/side_compat_diff.py" compare "$root/tests/data/side_compat/expected.json" "$work/compat-results"
