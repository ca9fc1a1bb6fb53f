#!/usr/bin/env bash
# Terminal output on the Sessions page against xterm alone, under a virtual display: 1 MiB of
# recorded terminal output printed by the fake agent in a session shown on the page, timed from
# the keystroke that starts it to xterm's write callback for the last byte, against a bare
# WebKitGTK page writing the same bytes to xterm in 16 KiB chunks (the floor). See
# xterm_output.py for the details; the sides alternate run by run.
#
#   bench/desktop/xterm_output.sh [build dir] [rounds]   (default: build/dev, 10)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(readlink -f "${1:-$root/build/dev}")
rounds=${2:-10}
for program in xvfb-run dbus-run-session WebKitWebDriver /usr/bin/python3; do
  command -v "$program" >/dev/null || { echo "$program is not installed" >&2; exit 1; }
done
[ -x "$build/quillbarrow" ] || { echo "no app in $build" >&2; exit 1; }
[ -x "$build/tests/fake_agent" ] || { echo "no fake agent in $build/tests" >&2; exit 1; }
[ -f "$root/node_modules/@xterm/xterm/lib/xterm.js" ] || { echo "@xterm/xterm is not installed (scripts/setup)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Everything the session bus and the app start keeps its files under the work folder.
export WEBKIT_DISABLE_DMABUF_RENDERER=1 HOME=$work/home
mkdir -p "$HOME"
dbus-run-session -- xvfb-run -a -s "-screen 0 1400x900x24" /usr/bin/python3 "$here/xterm_output.py" \
  "$build/quillbarrow" "$build/tests/fake_agent" "$root/node_modules" "$work" "$rounds"
