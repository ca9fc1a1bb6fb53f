#!/usr/bin/env bash
# Start-up to the first frame that shows the UI, under a virtual display: the desktop app with
# its embedded UI, against surf showing the same UI from `qb serve --static`, with a bare
# python3-gi WebKitGTK window showing it as the floor. A small X program starts each side and
# polls the screen for the UI's header colour. Every round runs each side once, in an order that
# rotates from round to round; the median and the middle half of each side, and the median of the
# per-round app/surf ratios, are printed. All sides get the same environment, with WebKit's
# DMA-BUF renderer off (the faster setting under Xvfb) and GDK's GL probe off (GDK_GL=disable):
# with that renderer off the app turns the probe off for itself, so the others get the same.
#
#   bench/desktop/first_frame.sh [path/to/quillbarrow] [rounds]   (default: build/dev/quillbarrow, 20)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = "--inside" ]; then
  app=$2 rounds=$3 work=$4 ui=$5
  export WEBKIT_DISABLE_DMABUF_RENDERER=1 GDK_GL=disable HOME=$work/home
  mkdir -p "$HOME/.surf/styles" "$work/app" "$work/serve"
  : > "$HOME/.surf/styles/default.css"
  printf '[sync]\nrelay = false\n' > "$work/app/config.toml"
  QUILLBARROW_HOME=$work/serve "$app" qb serve --static "$ui" --port 0 --no-sync > "$work/serve.out" 2>&1 &
  server=$!
  trap 'kill $server 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do grep -q "Serving on" "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
  url=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/serve.out")
  # The page's header, near the window's top left corner (windows sit at 0,0 without a manager).
  probe=("$work/probe" 60 10 1F6F54 30000)
  declare -A cmd=(
    [quillbarrow]="env QUILLBARROW_HOME=$work/app $app"
    [surf]="surf $url/"
    [floor]="/usr/bin/python3 $here/bare_webkit_window.py $url/"
  )
  sides=(quillbarrow surf floor)
  # One warm-up run of each side: the first start reads everything from disk.
  for side in "${sides[@]}"; do "${probe[@]}" ${cmd[$side]} > /dev/null; done
  : > "$work/times"
  for round in $(seq 0 $((rounds - 1))); do
    for i in 0 1 2; do
      side=${sides[$(((round + i) % 3))]}
      ms=$("${probe[@]}" ${cmd[$side]})
      echo "$round $side $ms" >> "$work/times"
    done
  done
  /usr/bin/python3 - "$work/times" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
by = {}
for r, side, ms in rows:
    by.setdefault(side, {})[int(r)] = float(ms)
def spread(v):
    q = statistics.quantiles(v, n=4) if len(v) >= 4 else (min(v), 0, max(v))
    return q[0], q[2]
for side in ("quillbarrow", "surf", "floor"):
    v = list(by[side].values())
    lo, hi = spread(v)
    print(f"{side:12} median {statistics.median(v):7.1f} ms   middle half {lo:7.1f} .. {hi:7.1f} ms   "
          f"min {min(v):7.1f}  max {max(v):7.1f}  runs {len(v)}")
ratios = [by["quillbarrow"][r] / by["surf"][r] for r in by["quillbarrow"] if r in by["surf"]]
lo, hi = spread(ratios)
print(f"quillbarrow/surf  median of per-round ratios {statistics.median(ratios):.3f}  middle half {lo:.3f} .. {hi:.3f}  (goal <= 0.87, surf at least 1.15x the app)")
PY
  exit 0
fi

root=$(cd "$here/../.." && pwd)
app=$(readlink -f "${1:-$root/build/dev/quillbarrow}")
rounds=${2:-20}
ui=$(dirname "$app")/ui/dist
for program in surf xvfb-run dbus-run-session cc /usr/bin/python3; do
  command -v "$program" >/dev/null || { echo "$program is not installed" >&2; exit 1; }
done
[ -x "$app" ] || { echo "no app at $app" >&2; exit 1; }
[ -f "$ui/index.html" ] || { echo "no built UI at $ui" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/probe" "$here/first_frame_probe.c" -lX11
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$here/first_frame.sh" --inside "$app" "$rounds" "$work" "$ui"
