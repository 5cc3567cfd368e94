#!/usr/bin/python3
"""Screen capture on X11 against ffmpeg's x11grab in the same run, on a private Xvfb 1920x1080x24
kept busy (a plaid root redrawn all the time):
  (a) full-screen grabs per second of the host's X11 platform (bench/x11_capture_grabs) against
      `ffmpeg -f x11grab ... -pix_fmt rgba -f null -`                          goal >= 1x
  (b) full-monitor "desktop.crop" JPEG through the host's socket against the same grab encoded by
      ffmpeg with -c:v mjpeg                                                    goal >= 1x
      and the same for PNG (printed, no goal)
ffmpeg's rate is (frames - 1) over the time of a run minus the time of a one-frame run, so its
start-up is not counted; the host's crops are timed after one warm-up call. Host and ffmpeg runs go
in pairs, alternately first; each row's ratio is the median of the per-pair ratios of ffmpeg's rate
over the host's (goal <= 1: at least ffmpeg's rate).

    bench/x11_capture.py HOST_BINARY GRABS_BINARY
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from bench_client import Client, alternate, median, report_rates, start_host, stop_host

FRAMES = int(os.environ.get("X11_BENCH_FRAMES", "300"))
CROPS = 60
PAIRS = int(os.environ.get("X11_BENCH_PAIRS", "7"))


def start_xvfb():
    read_fd, write_fd = os.pipe()
    # -noreset: the server would otherwise reset whenever its last client leaves, between runs.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", "1920x1080x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd, "rb") as pipe:
        number = pipe.readline().decode().strip()
    if not number:
        sys.exit("Xvfb printed no display number")
    return xvfb, f":{number}"


class Busy:
    """A plaid root, redrawn by xsetroot in other colours and spacings every 50 ms, from a shell
    loop of its own so the load it makes never shares the measuring client's interpreter."""

    LOOP = """
i=0
while :; do
  case $((i % 3)) in
    0) fg='#3a7bd5' bg='#f4d03f' ;;
    1) fg='#d53a7b' bg='#3ff4d0' ;;
    *) fg='#7bd53a' bg='#d03ff4' ;;
  esac
  xsetroot -mod $((5 + i % 4)) 5 -fg "$fg" -bg "$bg"
  i=$((i + 1))
  sleep 0.05
done
"""

    def __init__(self, display):
        env = dict(os.environ, DISPLAY=display)
        subprocess.run(["xsetroot", "-mod", "7", "5", "-fg", "#3a7bd5", "-bg", "#f4d03f"], env=env, check=True)
        self.proc = subprocess.Popen(["/bin/sh", "-c", self.LOOP], env=env, stdin=subprocess.DEVNULL,
                                     start_new_session=True)

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()


def ffmpeg_seconds(display, frames, codec_args):
    args = ["ffmpeg", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "1000",
            "-video_size", "1920x1080", "-i", display, "-frames:v", str(frames), *codec_args, "-f", "null", "-"]
    start = time.perf_counter()
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL)
    return time.perf_counter() - start


def ffmpeg_rate(display, codec_args):
    """Frames per second of ffmpeg past its start-up: (FRAMES - 1) / (t(FRAMES) - t(1))."""
    one = ffmpeg_seconds(display, 1, codec_args)
    many = ffmpeg_seconds(display, FRAMES, codec_args)
    return (FRAMES - 1) / max(many - one, 1e-9)


def grabs_rate(grabs_binary, display):
    run = subprocess.run([grabs_binary, str(FRAMES)], env=dict(os.environ, DISPLAY=display), capture_output=True,
                         text=True)
    if run.returncode != 0:
        sys.exit(f"x11_capture_grabs failed: {run.stderr[-2000:]}")
    return FRAMES / float(run.stdout.split()[0])


def crop_rate(client, fmt):
    """Crops per second through the socket, in one run of CROPS calls."""
    payload = {"monitorId": "0", "format": fmt}
    start = time.perf_counter()
    for _ in range(CROPS):
        client.desktop({"command": "desktop.crop", "payload": payload})
    return CROPS / (time.perf_counter() - start)


def first_crop(client, fmt):
    """One warm-up call, which must answer the whole monitor."""
    first = client.desktop({"command": "desktop.crop", "payload": {"monitorId": "0", "format": fmt}}).get("ok") or {}
    if first.get("width") != 1920:
        sys.exit(f"crop failed: {str(first)[:300]}")


def paired_rates(road, label, peer, host_run, peer_run, goal):
    ours, theirs = alternate(host_run, peer_run, PAIRS, warmup=0)
    print(f"{label}: host {median(ours):.1f}/s, {peer} {median(theirs):.1f}/s")
    report_rates(road, ours, theirs, "frames/s", goal)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    host_binary, grabs_binary = sys.argv[1], sys.argv[2]
    for tool in ("Xvfb", "ffmpeg", "xsetroot"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    xvfb, display = start_xvfb()
    busy = None
    host = None
    root = tempfile.mkdtemp(prefix="vk-bench-")
    try:
        busy = Busy(display)
        paired_rates("x11 full-screen grab / ffmpeg x11grab rgba", "x11 full-screen grabs", "ffmpeg x11grab rgba",
                     lambda: grabs_rate(grabs_binary, display), lambda: ffmpeg_rate(display, ["-pix_fmt", "rgba"]), 1)

        sock_path = os.path.join(root, "ipc.sock")
        env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "data"),
                   VELKOR_SHELL="headless", VELKOR_IPC_SOCKET=sock_path, DISPLAY=display,
                   ASAN_OPTIONS="detect_leaks=0")
        env.pop("WAYLAND_DISPLAY", None)
        os.makedirs(env["HOME"])
        host = start_host([host_binary], env, sock_path)
        client = Client(sock_path)
        first_crop(client, "jpeg")
        paired_rates("desktop.crop JPEG / ffmpeg mjpeg", "x11 full-monitor crop JPEG through the socket",
                     "ffmpeg mjpeg", lambda: crop_rate(client, "jpeg"), lambda: ffmpeg_rate(display, ["-c:v", "mjpeg"]),
                     1)
        first_crop(client, "png")
        paired_rates("desktop.crop PNG / ffmpeg png", "x11 full-monitor crop PNG through the socket", "ffmpeg png",
                     lambda: crop_rate(client, "png"), lambda: ffmpeg_rate(display, ["-c:v", "png"]), 0)
    finally:
        if host is not None:
            stop_host(host)
        if busy is not None:
            busy.stop()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
