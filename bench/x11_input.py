#!/usr/bin/python3
"""Desktop input on X11 against xdotool in the same run, on a private Xvfb 1920x1080x24 with
openbox and one recorder window (tests/x11_programs/velkor_x11_recorder) holding the keyboard focus.
Each side is timed from just before its request leaves (the socket write, the process start) to the
recorder's receive time of the event (both on the monotonic clock):
  (a) "desktop.act" keyChord ["a"] to the KeyPress, against `xdotool key a`; medians of 200, goal <= 1x
  (b) "desktop.act" click at a point to the ButtonPress, against `xdotool mousemove X Y click 1`;
      medians of 200, goal <= 1x (the act's pause after a click and its settle come after the press)
  (c) 1,000 typed ASCII characters to the last character's KeyPress, "desktop.act" typeText against
      `xdotool type --delay 0`; medians of 9, no goal
The host's acts are router calls with an owner; the two sides run in pairs, alternately first, after
one warm-up pair; each row's ratio is the median of the per-pair ratios.

    bench/x11_input.py HOST_BINARY RECORDER_BINARY
"""
import contextlib
import json
import os
import queue
import random
import shutil
import string
import subprocess
import sys
import tempfile
import threading
import time

from bench_client import Client, alternate, median, report_times, start_host, stop_host
from x11_capture import start_xvfb

RUNS = int(os.environ.get("X11_INPUT_BENCH_RUNS", "200"))
TYPED_RUNS = 9
CHARS = 1000
WAIT = 30


def now_ms():
    return time.monotonic() * 1000.0


class Recorder:
    """The recorder window and the events it reports, read by a background thread."""

    def __init__(self, binary, env, map_timeout=WAIT):
        self.proc = subprocess.Popen([binary, "--title", "bench", "--geometry", "800x600+100+100"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        mapped = self.wait(lambda e: e.get("event") == "mapped", map_timeout)
        self.window = mapped["window"] if mapped is not None else None

    def _pump(self):
        for raw in self.proc.stdout:
            try:
                self.lines.put(json.loads(raw))
            except ValueError:
                pass

    def wait(self, match, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            try:
                event = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                if timeout < WAIT:
                    return None
                sys.exit(f"the recorder saw no expected event in {timeout}s")
            if match(event):
                return event

    def drain(self):
        """Forgets every event the server sent so far (those before the answer to a round trip)."""
        self.proc.stdin.write(b"sync\n")
        self.proc.stdin.flush()
        self.wait(lambda e: e.get("event") == "done" and e.get("command") == "sync")

    def typed_until(self, count):
        """The text of the next key presses up to `count` characters, and the last one's time."""
        text = ""
        while len(text) < count:
            event = self.wait(lambda e: e.get("event") == "key_press" and e.get("text"))
            text += event["text"]
        return text, event["time_ms"]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def act(client, action):
    reply = client.desktop({"command": "desktop.act", "payload": {"ownerWorkerId": "bench", "action": action}})
    answer = reply.get("ok")
    if not isinstance(answer, dict) or answer.get("ok") is not True:
        sys.exit(f"desktop.act failed: {str(reply)[:300]}")


def host_latency(client, rec, action, match):
    rec.drain()
    start = now_ms()
    act(client, action)
    return rec.wait(match)["time_ms"] - start


def xdotool_latency(env, rec, argv, match):
    rec.drain()
    start = now_ms()
    subprocess.run(["xdotool", *argv], env=env, check=True, stdin=subprocess.DEVNULL)
    return rec.wait(match)["time_ms"] - start


def compare(road, label, peer, host_run, peer_run, runs, goal=0.0):
    """Pairs of host and peer runs, alternately first; prints their medians and reports the row."""
    ours, theirs = alternate(host_run, peer_run, runs)
    mine, other = median(ours), median(theirs)
    print(f"{label}: host {mine:.2f} ms, {peer} {other:.2f} ms")
    report_times(road, ours, theirs, "ms", goal)


def start_desktop(root, recorder_binary, procs):
    """Xvfb with openbox and one recorder window holding the keyboard focus; the servers started go
    into `procs` (stopped by the caller, also when this fails). Answers the recorder and the
    environment of the display."""
    server, display = start_xvfb()
    procs.append(server)
    xenv = dict(os.environ, DISPLAY=display, HOME=root, XDG_CONFIG_HOME=os.path.join(root, "config"))
    xenv.pop("WAYLAND_DISPLAY", None)
    procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=xenv, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    deadline = time.monotonic() + WAIT
    while "window id" not in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=xenv,
                                            capture_output=True, text=True).stdout:
        if time.monotonic() > deadline:
            sys.exit("openbox did not start")
        time.sleep(0.05)
    # A map request made while openbox is still starting may be dropped: try again until one maps.
    while True:
        rec = Recorder(recorder_binary, xenv, map_timeout=3)
        if rec.window is not None:
            break
        rec.stop()
        if time.monotonic() > deadline:
            sys.exit("openbox maps no window")
    subprocess.run(["xdotool", "windowactivate", "--sync", str(rec.window)], env=xenv, check=True)
    return rec, xenv


@contextlib.contextmanager
def bench_desktop(usage):
    """The desktop and host of an input benchmark, from the command line (HOST_BINARY
    RECORDER_BINARY): Xvfb with openbox, the recorder focused, the release host on a socket. Yields
    the host's client, the recorder and the X environment; stops everything afterwards."""
    if len(sys.argv) != 3:
        sys.exit(usage)
    host_binary, recorder_binary = sys.argv[1], sys.argv[2]
    for tool in ("Xvfb", "openbox", "xdotool"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    root = tempfile.mkdtemp(prefix="vk-bench-")
    procs = []
    rec = None
    host = None
    try:
        rec, xenv = start_desktop(root, recorder_binary, procs)
        sock = os.path.join(root, "ipc.sock")
        env = dict(xenv, XDG_DATA_HOME=os.path.join(root, "data"), VELKOR_IPC_SOCKET=sock, VELKOR_SHELL="headless")
        host = start_host([host_binary], env, sock)
        yield Client(sock), rec, xenv, root
    finally:
        if host is not None:
            stop_host(host)
        if rec is not None:
            rec.stop()
        for proc in reversed(procs):
            proc.kill()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    with bench_desktop(__doc__) as (client, rec, xenv, _):
        key_a = lambda e: e.get("event") == "key_press" and e.get("keysym") == "a"  # noqa: E731
        compare("desktop.act keyChord a / xdotool key", 'desktop.act keyChord ["a"] to KeyPress, median',
                "xdotool key a", lambda: host_latency(client, rec, {"kind": "keyChord", "keys": ["a"]}, key_a),
                lambda: xdotool_latency(xenv, rec, ["key", "a"], key_a), RUNS, 1)

        x, y = 400, 300
        press = lambda e: e.get("event") == "button_press"  # noqa: E731
        compare("desktop.act click / xdotool mousemove click", "desktop.act click at a point to ButtonPress, median",
                "xdotool mousemove+click",
                lambda: host_latency(client, rec, {"kind": "click", "point": {"x": x, "y": y}}, press),
                lambda: xdotool_latency(xenv, rec, ["mousemove", str(x), str(y), "click", "1"], press), RUNS, 1)

        text = "".join(random.Random(26).choice(string.ascii_letters + string.digits + string.punctuation + " ")
                       for _ in range(CHARS))

        def typed(send):
            rec.drain()
            start = now_ms()
            send()
            got, last = rec.typed_until(CHARS)
            if got != text:
                sys.exit(f"typed text differs from what was sent: {got[:80]!r}")
            return last - start

        compare(f"desktop.act typeText {CHARS} chars / xdotool type",
                f"{CHARS} typed ASCII characters to the last KeyPress, median", "xdotool type --delay 0",
                lambda: typed(lambda: act(client, {"kind": "typeText", "text": text})),
                lambda: typed(lambda: subprocess.run(["xdotool", "type", "--delay", "0", "--", text], env=xenv,
                                                     check=True, stdin=subprocess.DEVNULL)), TYPED_RUNS)


if __name__ == "__main__":
    main()
