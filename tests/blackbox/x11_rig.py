"""X11 desktops for the black-box tests: Xvfb on a display number it picks itself, the two test
monitors (left 1280x1080 holding the output, right 640x1080 virtual and primary), openbox, and
recorder windows (tests/x11_programs/velkor_x11_recorder.cpp) driven over their standard input.

Fixtures: `x11_display` (module-scoped Xvfb + monitors + openbox), `x11_display_no_wm` (Xvfb
alone), `recorder` (a factory of recorder windows, stopped after the test) and `x11_host_env`
(the host's environment with DISPLAY on `x11_display`)."""
import json
import os
import queue
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

BINARY = os.environ.get("VELKOR_BINARY", "")
# The test programs are built into the "tests" folder beside the host binary.
PROGRAMS = os.environ.get("VELKOR_X11_PROGRAMS") or os.path.join(os.path.dirname(BINARY), "tests")
READY_TIMEOUT = 30


def program(name):
    return os.path.join(PROGRAMS, name)


def x_env(display, **extra):
    env = dict(os.environ, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    env.update(extra)
    return env


def end(proc, terminate_first=False):
    """Ends a child the rig started: SIGTERM first when asked (an X server then removes its lock
    file and socket), SIGKILL after 5 s or at once."""
    if proc.poll() is None and terminate_first:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
    if proc.poll() is None:
        proc.kill()
    proc.wait()


class XServer:
    """Xvfb 1920x1080x24 without TCP: on a number it picks (read from -displayfd), or on the given
    one, ready once a client can connect."""

    def __init__(self, number=None):
        args = ["Xvfb"]
        if number is None:
            read_fd, write_fd = os.pipe()
            args += ["-displayfd", str(write_fd)]
            pass_fds = (write_fd,)
        else:
            # A number this process held since its server stopped is handed to the new server.
            release_display_number(number)
            args.append(f":{number}")
            pass_fds = ()
        # -noreset: a server resets when its last client leaves, which drops the monitors set
        # before the window manager connects.
        args += ["-noreset", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"]
        self.proc = subprocess.Popen(args, pass_fds=pass_fds, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if number is None:
            os.close(write_fd)
            with os.fdopen(read_fd, "rb") as pipe:
                text = pipe.readline().decode().strip()
            if not text:
                end(self.proc)
                raise AssertionError("Xvfb printed no display number")
            number = int(text)
        self.number = number
        self.name = f":{number}"
        deadline = time.monotonic() + READY_TIMEOUT
        while subprocess.run(["xdpyinfo", "-display", self.name], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode != 0:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                end(self.proc)
                raise AssertionError(f"Xvfb on {self.name} did not start")
            time.sleep(0.05)

    @classmethod
    def on_reserved_number(cls):
        """A server for a test that stops it and starts another on the same number: the number
        comes from a range that servers picking their own (from 0 up) do not reach, so none of them
        takes it while it is free."""
        first = RESERVED_FIRST + (os.getpid() % 40) * 10
        for i in range(400):
            number = RESERVED_FIRST + (first - RESERVED_FIRST + i) % 400
            # Free when no server has its lock or its socket name; the probe holds the name until
            # the server starts, so the other tests picking here skip it.
            if os.path.exists(lock_path(number)):
                continue
            try:
                hold_display_number(number)
            except AssertionError:
                continue
            try:
                server = cls(number)
            except AssertionError:
                continue
            if server.proc.poll() is None:
                return server
        raise AssertionError("no display number free for a server of its own")

    def stop(self, keep_number=False):
        """Ends the server. With keep_number, this process then holds the display number, so a
        server other tests start at the same time cannot take it while a client still names it; a
        server started on the number takes it back."""
        end(self.proc, terminate_first=True)
        if keep_number:
            hold_display_number(self.number)


# Servers that pick their own number take the lowest free one, so they never reach these.
RESERVED_FIRST = 600

# Display numbers this process holds: {number: socket}.
_held_numbers = {}


def lock_path(number):
    return f"/tmp/.X{number}-lock"


def hold_display_number(number):
    # A server that picks its own number takes the first whose abstract socket it can bind. Bound
    # here and never listened on, the name is taken, and a client naming the display is refused as
    # it would be with no server at all.
    held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        held.bind(f"\0/tmp/.X11-unix/X{number}")
    except OSError as error:
        held.close()
        raise AssertionError(f"display :{number} was taken by another server as soon as ours stopped") from error
    _held_numbers[number] = held


def release_display_number(number):
    held = _held_numbers.pop(number, None)
    if held is not None:
        held.close()


def set_monitors(display):
    """The two test monitors; their RandR name atoms {"left": n, "right": n}."""
    run = subprocess.run([program("velkor_x11_monitors")], env=x_env(display), capture_output=True, timeout=30)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def root_property(display, name):
    run = subprocess.run(["xprop", "-display", display, "-root", name], capture_output=True, text=True, timeout=30)
    return run.stdout if run.returncode == 0 and "not found" not in run.stdout else ""

def xtool(display, *args):
    """Runs an X client program (xdotool, xprop, xwininfo...) on the display; its output."""
    run = subprocess.run(list(args), env=x_env(display), capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, (args, run.stderr)
    return run.stdout


def pointer(display):
    """The pointer's position, as xdotool reads it."""
    fields = dict(line.split("=", 1) for line in xtool(display, "xdotool", "getmouselocation", "--shell").split())
    return int(fields["X"]), int(fields["Y"])


def move_pointer(display, x, y, wait=True):
    """Moves the pointer like a user; waits until it is there unless told not to."""
    # Not --sync: that waits for a motion, which never comes when the pointer is there already.
    xtool(display, "xdotool", "mousemove", str(x), str(y))
    deadline = time.monotonic() + READY_TIMEOUT
    while wait and pointer(display) != (x, y):
        assert time.monotonic() < deadline, f"the pointer never reached {(x, y)}"
        time.sleep(0.02)



class X11Desktop:
    """One display: its server, monitor atoms, and window manager (None without one)."""

    def __init__(self, with_wm=True):
        self.server = XServer()
        self.name = self.server.name
        self.home = tempfile.mkdtemp(prefix="vk-x11-")
        self.wm = None
        try:
            self.monitors = set_monitors(self.name) if with_wm else None
            if with_wm:
                self.wm = subprocess.Popen(["openbox", "--sm-disable"], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           env=x_env(self.name, HOME=self.home,
                                                     XDG_CONFIG_HOME=os.path.join(self.home, "config")))
                deadline = time.monotonic() + READY_TIMEOUT
                while "window id" not in root_property(self.name, "_NET_SUPPORTING_WM_CHECK"):
                    assert time.monotonic() < deadline and self.wm.poll() is None, "openbox did not start"
                    time.sleep(0.05)
                # A map request made while openbox is still starting may be dropped: it is ready
                # once it has mapped a probe window.
                while not Recorder.probe(self.name):
                    assert time.monotonic() < deadline and self.wm.poll() is None, "openbox maps no window"
        except BaseException:
            self.stop()
            raise

    def env(self, **extra):
        return x_env(self.name, **extra)

    def stop(self):
        if self.wm is not None:
            end(self.wm)
        self.server.stop()
        shutil.rmtree(self.home, ignore_errors=True)


class Recorder:
    """One recorder window; `window` is its XID and `id_text` "0x..", once mapped."""

    @staticmethod
    def probe(display):
        """True when a recorder window gets mapped within 3 s."""
        try:
            Recorder(display, "--title", "probe", map_timeout=3).stop()
            return True
        except AssertionError:
            return False

    def __init__(self, display, *args, map_timeout=READY_TIMEOUT):
        self.proc = subprocess.Popen([program("velkor_x11_recorder"), *args], env=x_env(display),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        self.window = None
        self.id_text = None
        if "--unmapped" not in args:
            try:
                mapped = self.next_event("mapped", map_timeout)
            except AssertionError:
                self.stop()
                raise
            self.window, self.id_text = mapped["window"], mapped["id"]

    def _pump(self):
        for raw in self.proc.stdout:
            try:
                self.lines.put(json.loads(raw))
            except ValueError:
                pass

    def next_event(self, name, timeout=READY_TIMEOUT):
        """The next event of that name, skipping others; a failure when none comes in time."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                event = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"recorder sent no {name!r} in {timeout}s") from None
            if event.get("event") == name:
                return event

    def command(self, line):
        """Sends a command and waits until it took effect on the server."""
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        self.next_event("done")

    def events(self, timeout=READY_TIMEOUT):
        """Every event the server sent the recorder since the last call, in order: what came before
        the answer to a "sync" round trip."""
        self.proc.stdin.write(b"sync\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            try:
                event = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"recorder did not answer sync in {timeout}s") from None
            if event.get("event") == "done" and event.get("command") == "sync":
                return seen
            seen.append(event)

    def stop(self):
        end(self.proc)


@pytest.fixture(scope="module")
def x11_display():
    desktop = X11Desktop(with_wm=True)
    yield desktop
    desktop.stop()


@pytest.fixture(scope="module")
def x11_display_no_wm():
    desktop = X11Desktop(with_wm=False)
    yield desktop
    desktop.stop()


@pytest.fixture
def recorder():
    started = []

    def start(desktop, *args):
        rec = Recorder(desktop.name if hasattr(desktop, "name") else desktop, *args)
        started.append(rec)
        return rec

    yield start
    for rec in started:
        rec.stop()


@pytest.fixture
def x11_host_env(host_env, x11_display):
    env = dict(host_env, DISPLAY=x11_display.name)
    env.pop("WAYLAND_DISPLAY", None)
    return env
