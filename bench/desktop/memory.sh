#!/usr/bin/env bash
# The desktop app's memory once idle, on stores of 0, 1,000 and 10,000 tasks, against surf showing
# the same built UI from `qb serve --static` on the same store, under a virtual display (see
# memory.py). Both sides get the environment of first_frame.sh: WebKit's DMA-BUF renderer off and
# GDK's GL probe off.
#
#   bench/desktop/memory.sh [path/to/quillbarrow] [rounds] [sizes]   (default: build/dev/quillbarrow, 3, 0,1000,10000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
app=$(readlink -f "${1:-$root/build/dev/quillbarrow}")
rounds=${2:-3}
sizes=${3:-0,1000,10000}
for program in surf xvfb-run dbus-run-session /usr/bin/python3; do
  command -v "$program" >/dev/null || { echo "$program is not installed" >&2; exit 1; }
done
[ -x "$app" ] || { echo "no app at $app" >&2; exit 1; }
[ -f "$(dirname "$app")/ui/dist/index.html" ] || { echo "no built UI beside $app" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WEBKIT_DISABLE_DMABUF_RENDERER=1 GDK_GL=disable HOME=$work/home
mkdir -p "$HOME/.surf/styles"
: > "$HOME/.surf/styles/default.css"
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" /usr/bin/python3 "$here/memory.py" "$app" "$work" \
  --rounds "$rounds" --tasks "$sizes"
