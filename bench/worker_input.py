#!/usr/bin/python3
"""A worker's legacy input tools on X11 against xdotool in the same run, on a private Xvfb
1920x1080x24 with openbox and one recorder window holding the keyboard focus (bench/x11_input.py's
rig). Each side is timed from just before its request leaves (the socket write, the process start)
to the recorder's receive time of the event (both on the monotonic clock):
  (a) "worker.tool.call" press_keys ["a"] to the KeyPress, against `xdotool key a`; medians of 200,
      goal <= 1x
  (b) "worker.tool.call" mouse_click without coordinates to the ButtonPress, against
      `xdotool click 1`; medians of 200, goal <= 1x
The worker has taken over live input; the two sides run in pairs, alternately first, after one
warm-up pair.

    bench/worker_input.py HOST_BINARY RECORDER_BINARY
"""
import os
import subprocess
import sys

from x11_input import RUNS, bench_desktop, compare, now_ms, xdotool_latency

WORKER = "bench"


def call(client, tool, args):
    reply = client.desktop({"command": "worker.tool.call", "payload": {
        "workerId": WORKER, "managerId": "m1", "boardId": "b1", "toolName": tool, "args": args}})
    answer = reply.get("ok")
    if not isinstance(answer, dict) or answer.get("ok") is not True:
        sys.exit(f"{tool} failed: {str(reply)[:300]}")


def ready_worker(client, root):
    workspace = os.path.join(root, "workspace")
    os.makedirs(workspace, exist_ok=True)
    for request in (
            {"command": "permissions.update", "payload": {"permissions": {"desktopInput": "granted"}}},
            {"command": "worker.start", "payload": {"workerId": WORKER, "managerId": "m1", "boardId": "b1",
                                                     "workspaceRoot": workspace}},
            {"command": "worker.input.takeover", "payload": {"workerId": WORKER, "enabled": True}}):
        reply = client.desktop(request)
        if "ok" not in reply:
            sys.exit(f"{request['command']} failed: {str(reply)[:300]}")


def tool_latency(client, rec, tool, args, match):
    rec.drain()
    start = now_ms()
    call(client, tool, args)
    return rec.wait(match)["time_ms"] - start


def main():
    with bench_desktop(__doc__) as (client, rec, xenv, root):
        # The clicks land inside the recorder.
        subprocess.run(["xdotool", "mousemove", "400", "300"], env=xenv, check=True)
        ready_worker(client, root)

        key_a = lambda e: e.get("event") == "key_press" and e.get("keysym") == "a"  # noqa: E731
        compare("worker press_keys a / xdotool key", 'worker press_keys ["a"] to KeyPress, median', "xdotool key a",
                lambda: tool_latency(client, rec, "press_keys", {"keys": ["a"]}, key_a),
                lambda: xdotool_latency(xenv, rec, ["key", "a"], key_a), RUNS, 1)

        press = lambda e: e.get("event") == "button_press"  # noqa: E731
        compare("worker mouse_click / xdotool click", "worker mouse_click without coordinates to ButtonPress, median",
                "xdotool click 1", lambda: tool_latency(client, rec, "mouse_click", {}, press),
                lambda: xdotool_latency(xenv, rec, ["click", "1"], press), RUNS, 1)


if __name__ == "__main__":
    main()
