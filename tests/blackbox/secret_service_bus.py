"""A private D-Bus session bus for tests, with gnome-keyring's Secret Service on it when asked.

The bus configuration lists no service folders, so nothing is ever activated on it: the Secret Service
is there only while the keyring daemon this module starts runs, and no password prompter exists.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from private_bus import session_bus_config  # noqa: E402

KEYRING_PASSWORD = b"velkor-test-keyring"
LOGIN = "/org/freedesktop/secrets/collection/login"
SESSION = "/org/freedesktop/secrets/collection/session"
SCHEMA = "com.velkor.desktop.Secret"
START_TIMEOUT = 20


def _stop_group(proc):
    """Ends a process started in its own group, and everything it started."""
    if proc is None:
        return
    for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            break
        try:
            proc.wait(wait)
            break
        except subprocess.TimeoutExpired:
            continue
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        pass


class PrivateBus:
    """A session bus at a fixed socket path (so it can be stopped and started again at the same
    address), optionally with gnome-keyring's Secret Service unlocked on it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vkb-")
        self.socket = os.path.join(self.root, "bus")
        self.address = "unix:path=" + self.socket
        self.config = os.path.join(self.root, "session.conf")
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(session_bus_config(self.address))
        # gnome-keyring keeps its keyrings under XDG_DATA_HOME/keyrings and its control socket under
        # XDG_RUNTIME_DIR; both must be writable folders of their own.
        self.keyring_home = os.path.join(self.root, "keyring-home")
        self.keyring_runtime = os.path.join(self.root, "keyring-run")
        os.makedirs(os.path.join(self.keyring_home, ".local", "share", "keyrings"))
        os.makedirs(self.keyring_runtime, mode=0o700)
        self.bus_proc = None
        self.keyring_proc = None
        self.holders = []

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
        env.update(HOME=self.keyring_home, XDG_DATA_HOME=os.path.join(self.keyring_home, ".local", "share"),
                   XDG_RUNTIME_DIR=self.keyring_runtime, DBUS_SESSION_BUS_ADDRESS=self.address)
        env.update(extra)
        return env

    def start_bus(self):
        self.bus_proc = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + self.config, "--nofork", "--nopidfile", "--print-address=1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        line = self.bus_proc.stdout.readline().decode().strip()
        if not line:
            raise AssertionError("dbus-daemon did not start")
        return self

    def start_keyring(self):
        self.keyring_proc = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=self.env(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.keyring_proc.stdin.write(KEYRING_PASSWORD)
        self.keyring_proc.stdin.close()
        # Ready once the login collection exists and is the default one.
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            r = self.call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
                          "string:default", check=False)
            if r.returncode == 0 and LOGIN in r.stdout:
                return self
            if self.keyring_proc.poll() is not None:
                raise AssertionError(f"gnome-keyring-daemon exited with {self.keyring_proc.returncode}")
            time.sleep(0.05)
        raise AssertionError("gnome-keyring did not offer its login collection")

    def stop_keyring(self):
        _stop_group(self.keyring_proc)
        self.keyring_proc = None

    def stop_bus(self):
        for holder in self.holders:
            holder.close()
        self.holders = []
        _stop_group(self.bus_proc)
        self.bus_proc = None
        if os.path.exists(self.socket):
            os.unlink(self.socket)

    def close(self):
        self.stop_keyring()
        self.stop_bus()
        shutil.rmtree(self.root, ignore_errors=True)

    def call(self, dest, path, method, *args, check=True):
        """One method call through dbus-send; the reply as text."""
        r = subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply", "--dest=" + dest, path, method, *args],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError(f"{method} failed: {r.stderr}")
        return r

    def secret_tool(self, *args, input=None, check=True):
        r = subprocess.run(["secret-tool", *args], env=self.env(), input=input, capture_output=True, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError(f"secret-tool {args[0]} failed: {r.stderr!r}")
        return r

    def lock(self, collection=LOGIN):
        self.call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                  "array:objpath:" + collection)

    def hold_name(self, name):
        """Owns a bus name and never answers a call to it: a peer that hangs."""
        holder = SilentNameOwner(self.address, name)
        self.holders.append(holder)
        return holder


class SilentNameOwner:
    """A bus client that takes a name and then dispatches nothing: every call to it waits until the
    caller gives up."""

    def __init__(self, address, name):
        import dbus
        self.bus = dbus.bus.BusConnection(address)
        reply = self.bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            raise AssertionError(f"could not own {name}")

    def close(self):
        self.bus.close()
