#!/usr/bin/python3
"""Runs a command under an X server of its own: own_display.py WxHxD command [arg...]

The server picks a free display itself (-displayfd) and holds it from the moment it names it, so
tests running side by side never share one. `xvfb-run -a` picks the number first and starts the
server after: two runs that pick the same number at once get one server between them, and the
command of the one whose server failed runs against the other's display. The server never resets:
by default it resets when its last client leaves, and a program started just then (a test that
stops the app and starts it again) finds no display to open."""
import ctypes
import os
import signal
import subprocess
import sys

PR_SET_PDEATHSIG = 1


def end_with_this_process():
    """The server ends when this wrapper does, however it ends (killed alone, or its test died)."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


screen, command = sys.argv[1], sys.argv[2:]
read_end, write_end = os.pipe()
server = subprocess.Popen(
    ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"],
    pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=end_with_this_process)
os.close(write_end)
number = b""
while not number.endswith(b"\n"):
    chunk = os.read(read_end, 16)
    if not chunk:
        sys.exit("Xvfb ended before it took a display")
    number += chunk
os.close(read_end)
env = dict(os.environ, DISPLAY=":" + number.decode().strip())
env.pop("XAUTHORITY", None)  # the server has no authority file: local clients may connect
try:
    status = subprocess.call(command, env=env)
finally:
    server.send_signal(signal.SIGTERM)
    server.wait()
sys.exit(128 - status if status < 0 else status)
