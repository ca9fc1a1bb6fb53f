#!/usr/bin/python3
"""Terminal output drawn on the Sessions page, against xterm on a bare page (the floor).

Runs inside a virtual display and a private bus (xterm_output.sh starts it there). The app side:
the desktop app driven by WebKitWebDriver, the fake `claude` in a terminal session on the
Sessions page; one key typed into the terminal makes the fake print the recorded output, and the
time runs from that keystroke to xterm's write callback for the last byte (the page marks it in
its terminal's data-drawn). The floor: a bare WebKitGTK window whose page writes the same bytes
in 16 KiB chunks to @xterm/xterm, timed from the first write to the last write's callback. The
sides alternate run by run; the median and the spread of each side are printed.

  xterm_output.py APP FAKE_AGENT NODE_MODULES WORK ROUNDS
"""
import json
import os
import random
import statistics
import subprocess
import sys
import time
import urllib.request

app, fake, node_modules, work, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
here = os.path.dirname(os.path.abspath(__file__))
CHUNK = 16 * 1024
SIZE = 1024 * 1024


def recorded_output():
    """About 1 MiB as a busy terminal program writes it: colours, cursor moves, long lines."""
    rng = random.Random(7)
    words = ["build", "src/session/api", "warning:", "ok", "\u2713", "compiling", "tests", "0x7f3a", "error[E0502]:"]
    out = bytearray()
    n = 0
    while len(out) < SIZE:
        n += 1
        kind = n % 5
        if kind == 0:  # a long line that wraps several times
            line = " ".join(rng.choice(words) for _ in range(rng.randint(40, 90)))
            out += line.encode() + b"\r\n"
        elif kind == 1:  # 256 and true colours
            out += f"\x1b[38;5;{rng.randint(0, 255)}m{rng.choice(words)}\x1b[0m ".encode()
            out += f"\x1b[38;2;{rng.randint(0, 255)};{rng.randint(0, 255)};{rng.randint(0, 255)}m{rng.choice(words)}\x1b[0m\r\n".encode()
        elif kind == 2:  # a progress line redrawn in place
            for p in range(0, 101, 20):
                out += f"\r\x1b[2K\x1b[1;32m[{'#' * (p // 5):20}]\x1b[0m {p}%".encode()
            out += b"\r\n"
        elif kind == 3:  # cursor moves: up, right, write, back down
            out += f"\x1b[s\x1b[2A\x1b[{rng.randint(1, 60)}C\x1b[7m{rng.choice(words)}\x1b[0m\x1b[u".encode()
            out += f"\x1b[1m{n:6d}\x1b[0m \x1b[4m{rng.choice(words)}\x1b[24m\r\n".encode()
        else:
            out += f"{n:6d} {rng.choice(words)} {rng.choice(words)}\r\n".encode()
    return bytes(out[:SIZE])


def scenario_text(data):
    """The fake's [tui] steps: wait for the key, then print the bytes in 4 KiB writes."""
    def escape(piece):
        return "".join(chr(b) if 0x20 <= b < 0x7f and b != 0x5c else f"\\x{b:02x}" for b in piece)
    steps = ["[tui]", "expect g"]
    steps += [f"print {escape(data[i:i + 4096])}" for i in range(0, len(data), 4096)]
    steps.append("mark printed")
    return "\n".join(steps) + "\n"


class WebDriver:
    def __init__(self, url):
        self.url = url
        self.session = None

    def call(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return json.loads(reply.read())["value"]

    def start(self, caps):
        deadline = time.time() + 60
        while True:
            try:
                self.session = self.call("POST", "/session", {"capabilities": {"alwaysMatch": caps}})["sessionId"]
                return
            except Exception:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)

    def run(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def wait(self, condition, limit=60):
        deadline = time.time() + limit
        while time.time() < deadline:
            try:
                if self.run(f"return Boolean({condition});"):
                    return
            except Exception:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"timed out waiting for {condition}")

    def type(self, css, text):
        element = self.call("POST", f"/session/{self.session}/element", {"using": "css selector", "value": css})
        element_id = next(iter(element.values()))
        self.call("POST", f"/session/{self.session}/element/{element_id}/value", {"text": text})


def session_command(driver, name, args):
    driver.run("window.__reply = undefined; window.webkit.messageHandlers.qb.postMessage({key: window.__QB_INVOKE_KEY__, "
               "cmd: 'session', args: {name: arguments[0], args: arguments[1]}})"
               ".then((value) => { window.__reply = {value}; }, (e) => { window.__reply = {error: String(e)}; });",
               name, args)
    driver.wait("window.__reply !== undefined")
    reply = driver.run("return window.__reply;")
    if "error" in reply:
        raise RuntimeError(f"{name}: {reply['error']}")
    return reply["value"]


def marks(log):
    try:
        return sum(1 for line in open(log) if '"mark"' in line)
    except FileNotFoundError:
        return 0


def app_run(driver, log, cwd):
    """One session started from the page; ms from the keystroke to the last byte drawn."""
    driver.run("document.querySelector('#create-session select').value = 'agent:';"
               "document.querySelector('#create-session input[name=cwd]').value = arguments[0];"
               "document.querySelector('#session-detail').dataset.terminal = '';"
               "document.querySelector('#create-session button[type=submit]').click();", cwd)
    driver.wait("document.querySelector('#session-detail').dataset.terminal === 'ready'")
    sid = driver.run("return document.querySelector('#session-detail').dataset.id;")
    driver.run("const host = document.querySelector('#session-detail .terminal');"
               "window.__drawn = []; window.__t0 = undefined;"
               "new MutationObserver(() => window.__drawn.push([Number(host.dataset.drawn), performance.now()]))"
               ".observe(host, {attributes: true, attributeFilter: ['data-drawn']});"
               "document.addEventListener('keydown', () => { window.__t0 = performance.now(); }, {capture: true, once: true});")
    before = marks(log)
    driver.type("#session-detail .xterm-helper-textarea", "g")
    deadline = time.time() + 120
    while marks(log) == before:
        if time.time() > deadline:
            raise RuntimeError("the fake never printed")
        time.sleep(0.05)
    total = session_command(driver, "pty_snapshot", {"id": sid})["offset"]
    driver.wait(f"window.__drawn.some(([n]) => n >= {total})", 120)
    ms = driver.run(f"return window.__drawn.find(([n]) => n >= {total})[1] - window.__t0;")
    session_command(driver, "close", {"id": sid})
    return ms


def floor_run(page):
    out = subprocess.run(["/usr/bin/python3", os.path.join(here, "xterm_floor.py"), page],
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return float(out.stdout.strip())


def main():
    data = recorded_output()
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    os.makedirs(os.path.join(work, "project"), exist_ok=True)
    os.symlink(fake, os.path.join(bin_dir, "claude"))
    with open(os.path.join(work, "scenario.txt"), "w") as f:
        f.write(scenario_text(data))
    log = os.path.join(work, "agent.jsonl")
    # The floor's page, with the bytes as Base64 beside it.
    import base64
    with open(os.path.join(work, "floor_data.js"), "w") as f:
        f.write(f"window.FLOOR_DATA = '{base64.b64encode(data).decode()}'; window.FLOOR_CHUNK = {CHUNK};\n")
    with open(os.path.join(here, "xterm_floor.html")) as f:
        html = f.read().replace("NODE_MODULES", "file://" + node_modules).replace("WORK", "file://" + work)
    page = os.path.join(work, "floor.html")
    with open(page, "w") as f:
        f.write(html)

    os.makedirs(os.path.join(work, "data"), exist_ok=True)
    with open(os.path.join(work, "data", "config.toml"), "w") as f:
        f.write("[sync]\nrelay = false\n")
    env = dict(os.environ, QUILLBARROW_HOME=os.path.join(work, "data"), HOME=os.path.join(work, "home"),
               FAKE_AGENT_SCENARIO=os.path.join(work, "scenario.txt"), FAKE_AGENT_LOG=log)
    port = 4444 + os.getpid() % 1000
    webdriver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        driver = WebDriver(f"http://127.0.0.1:{port}")
        driver.start({"webkitgtk:browserOptions": {"binary": app, "args": ["--automation"]}})
        driver.wait("document.querySelector('#page').dataset.loaded === '1'")
        settings = session_command(driver, "list", {})["settings"]
        settings.update(claude_path=os.path.join(bin_dir, "claude"), mode="terminal", auto_titles=False)
        session_command(driver, "set_settings", {"settings": settings})
        driver.run("location.hash = '#sessions';")
        driver.wait("document.querySelector('#page').dataset.page === 'sessions' && "
                    "document.querySelector('#page').dataset.loaded === '1'")
        cwd = os.path.join(work, "project")
        # One warm-up run of each side.
        app_run(driver, log, cwd)
        floor_run(page)
        times = {"app": [], "floor": []}
        for r in range(rounds):
            for side in (("app", "floor") if r % 2 == 0 else ("floor", "app")):
                ms = app_run(driver, log, cwd) if side == "app" else floor_run(page)
                times[side].append(ms)
                print(f"round {r} {side} {ms:.1f} ms", file=sys.stderr)
    finally:
        webdriver.terminate()
        webdriver.wait()

    def spread(v):
        q = statistics.quantiles(v, n=4) if len(v) >= 4 else (min(v), 0, max(v))
        return q[0], q[2]
    for side in ("app", "floor"):
        v = times[side]
        lo, hi = spread(v)
        print(f"{side:6} median {statistics.median(v):8.1f} ms   middle half {lo:8.1f} .. {hi:8.1f} ms   "
              f"min {min(v):8.1f}  max {max(v):8.1f}  runs {len(v)}")
    ratio = statistics.median(times["app"]) / statistics.median(times["floor"])
    print(f"app/floor {ratio:.3f}  (goal <= 1.25)")


main()
