"""A desktop for tray tests: Xvfb, a private D-Bus session bus and a StatusNotifierWatcher, plus
readers for what a StatusNotifierItem publishes (its properties and its dbusmenu).

The watcher owns org.kde.StatusNotifierWatcher on the bus, answers RegisterStatusNotifierItem,
RegisterStatusNotifierHost, and the properties IsStatusNotifierHostRegistered (always true, so
items believe a tray shows them), RegisteredStatusNotifierItems and ProtocolVersion, and reports
every registration as one JSON line on its standard output:
    {"event": "registered", "sender": ":1.5", "service": "/StatusNotifierItem/...", "path": "/StatusNotifierItem/..."}
(`sender` is the item's unique bus name; `path` its object path: the service argument when that
is a path, else "/StatusNotifierItem"). Before the first registration it writes
{"event": "ready"}, once it owns the name.

Needs /usr/bin/python3 with python3-dbus and python3-gi, Xvfb and dbus-daemon.

From Python (pytest):

    from sni_watcher import DesktopSession, get_layout, get_property, click
    with DesktopSession() as desktop:            # Xvfb + bus + watcher, each in its own process
        env = dict(os.environ, **desktop.env())  # group; all killed on leaving the block
        ... start the program under test with env ...
        item = desktop.wait_registration(timeout=30)  # {"sender": ..., "path": ...} or raises
        title = get_property(desktop.address, item["sender"], item["path"],
                             "org.kde.StatusNotifierItem", "Title")
        menu = get_property(..., "Menu")
        items = get_layout(desktop.address, item["sender"], menu)   # top-level items, in order
        click(desktop.address, item["sender"], menu, items[0]["id"])
    DesktopSession(watcher=False) leaves the watcher out (an item then finds no tray).

From another language, as a program (every reader prints one JSON value on standard output):

    sni_watcher.py session [--no-watcher]
        Starts Xvfb, the bus and (unless --no-watcher) the watcher in this program's own process
        group; prints {"event": "session", "display": ":N", "address": "unix:..."}, then the
        watcher's lines. Ends, killing its daemons, on SIGTERM, SIGINT, when its parent dies, or
        when its standard input reaches end of file (unless it is /dev/null). Kill its process
        group to be sure nothing is left.
    sni_watcher.py watch --address A      the watcher alone, on an existing bus
    sni_watcher.py property --address A --dest D --path P --interface I --name N
    sni_watcher.py layout --address A --dest D --menu-path P
    sni_watcher.py click --address A --dest D --menu-path P --id N

A layout item is {"id": N, "type": "standard" | "separator", "label": TEXT, "raw_label": TEXT,
"enabled": bool, "visible": bool}: `raw_label` is the dbusmenu label as sent, `label` the text a
tray shows ("__" is a literal underscore, a single "_" marks the access key and is not shown);
absent properties take dbusmenu's defaults (enabled and visible true, type "standard").
"""
import argparse
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

from private_bus import session_bus_config

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
DBUSMENU_IFACE = "com.canonical.dbusmenu"
START_TIMEOUT = 30


def _die_with_parent(sig):
    """Asks the kernel to send `sig` to this process when its parent ends."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, sig, 0, 0, 0)  # PR_SET_PDEATHSIG


def _read_line(fd, deadline):
    """One line from a raw descriptor, or raises when the deadline passes or the stream ends."""
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError("timed out waiting for a daemon to start")
        chunk = os.read(fd, 1)
        if not chunk:
            raise RuntimeError("a daemon ended before it was ready")
        data += chunk
    return data.decode().strip()


class DesktopSession:
    """Xvfb, a private session bus and (optionally) the watcher. With `own_groups` (the default)
    each daemon leads a process group of its own, killed whole on close; without it they stay in
    the caller's group (the `session` command, whose caller kills that group)."""

    def __init__(self, watcher=True, own_groups=True):
        self._want_watcher = watcher
        self._own_groups = own_groups
        self._procs = []
        self._tmp = tempfile.TemporaryDirectory(prefix="velkor-sni-")
        self.display = None
        self.address = None
        self.watcher = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def env(self):
        """The variables a program needs to use this desktop (no accessibility bus: there is none)."""
        return {"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.address, "NO_AT_BRIDGE": "1"}

    def _popen(self, argv, **kw):
        parent_death = None if self._own_groups else (lambda: _die_with_parent(signal.SIGKILL))
        proc = subprocess.Popen(argv, start_new_session=self._own_groups, preexec_fn=parent_death, **kw)
        self._procs.append(proc)
        return proc

    def start(self):
        deadline = time.monotonic() + START_TIMEOUT
        read_end, write_end = os.pipe()
        try:
            self._popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-screen", "0",
                         "1280x800x24"], pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
            os.close(write_end)
            write_end = -1
            self.display = ":" + _read_line(read_end, deadline)
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)

        config = os.path.join(self._tmp.name, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(session_bus_config("unix:dir=" + self._tmp.name))
        bus = self._popen(["dbus-daemon", "--config-file=" + config, "--print-address", "--nofork"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = _read_line(bus.stdout.fileno(), deadline)

        if self._want_watcher:
            self.watcher = self._popen([sys.executable, os.path.abspath(__file__), "watch", "--address", self.address],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            line = json.loads(_read_line(self.watcher.stdout.fileno(), deadline))
            if line.get("event") != "ready":
                raise RuntimeError(f"the watcher said {line} instead of being ready")

    def wait_registration(self, timeout=START_TIMEOUT):
        """The next item that registered with the watcher: {"sender", "service", "path"}."""
        line = json.loads(_read_line(self.watcher.stdout.fileno(), time.monotonic() + timeout))
        return line

    def close(self):
        for proc in reversed(self._procs):
            try:
                if self._own_groups:
                    os.killpg(proc.pid, signal.SIGKILL)
                else:
                    proc.kill()
            except ProcessLookupError:
                pass
            proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()
        self._procs = []
        self._tmp.cleanup()


# ---- readers ----

def _bus(address):
    import dbus
    return dbus.bus.BusConnection(address)


def _plain(value):
    """A D-Bus value as plain Python (str, int, bool, float, list, dict)."""
    import dbus
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, dbus.Dictionary):
        return {_plain(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [_plain(v) for v in value]
    return value


def get_property(address, dest, path, interface, name):
    """org.freedesktop.DBus.Properties.Get, as plain Python."""
    import dbus
    obj = _bus(address).get_object(dest, path, introspect=False)
    return _plain(obj.Get(interface, name, dbus_interface=dbus.PROPERTIES_IFACE, timeout=10))


def decode_label(raw):
    """The text a tray shows for a dbusmenu label: "__" is "_", a lone "_" is dropped."""
    out, i = [], 0
    while i < len(raw):
        if raw[i] == "_":
            if raw[i + 1:i + 2] == "_":
                out.append("_")
                i += 2
                continue
            i += 1
            continue
        out.append(raw[i])
        i += 1
    return "".join(out)


def get_layout(address, dest, menu_path):
    """The menu's top-level items in order, through GetLayout(0, -1, [])."""
    obj = _bus(address).get_object(dest, menu_path, introspect=False)
    _revision, root = obj.GetLayout(0, -1, [], signature="iias", dbus_interface=DBUSMENU_IFACE, timeout=10)
    items = []
    for child in root[2]:
        item_id, props = int(child[0]), _plain(child[1])
        raw = props.get("label", "")
        items.append({"id": item_id, "type": props.get("type", "standard"), "raw_label": raw,
                      "label": decode_label(raw), "enabled": props.get("enabled", True),
                      "visible": props.get("visible", True)})
    return items


def click(address, dest, menu_path, item_id):
    """Sends the "clicked" event a tray sends when the user picks the item."""
    import dbus
    obj = _bus(address).get_object(dest, menu_path, introspect=False)
    obj.Event(item_id, "clicked", dbus.Int32(0, variant_level=1), 0, signature="isvu",
              dbus_interface=DBUSMENU_IFACE, timeout=10)


# ---- the watcher ----

def _emit(line):
    sys.stdout.write(json.dumps(line) + "\n")
    sys.stdout.flush()


def run_watcher(address, loop):
    """Owns the watcher's name on the bus at `address`; runs until `loop` ends."""
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop

    bus = dbus.bus.BusConnection(address, mainloop=DBusGMainLoop())
    iface = WATCHER_NAME

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, WATCHER_PATH)
            self.items = []

        def _props(self):
            return {"IsStatusNotifierHostRegistered": dbus.Boolean(True),
                    "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                    "ProtocolVersion": dbus.Int32(0)}

        @dbus.service.method(iface, in_signature="s", out_signature="", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            path = str(service) if service.startswith("/") else "/StatusNotifierItem"
            name = str(sender) if service.startswith("/") else str(service)
            self.items.append(name + path)
            _emit({"event": "registered", "sender": name, "service": str(service), "path": path})
            self.StatusNotifierItemRegistered(name + path)

        @dbus.service.method(iface, in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(iface, signature="s")
        def StatusNotifierItemRegistered(self, item):
            pass

        @dbus.service.signal(iface, signature="s")
        def StatusNotifierItemUnregistered(self, item):
            pass

        @dbus.service.signal(iface, signature="")
        def StatusNotifierHostRegistered(self):
            pass

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            props = self._props()
            if interface != iface or name not in props:
                raise dbus.exceptions.DBusException(f"no property {interface}.{name}",
                                                    name="org.freedesktop.DBus.Error.UnknownProperty")
            return props[name]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return self._props() if interface == iface else {}

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv", out_signature="")
        def Set(self, interface, name, value):
            raise dbus.exceptions.DBusException("read-only", name="org.freedesktop.DBus.Error.PropertyReadOnly")

    watcher = Watcher()
    # An item that leaves the bus leaves the list.
    def owner_changed(name, old, new):
        if new:
            return
        for item in [i for i in watcher.items if i.startswith(name + "/")]:
            watcher.items.remove(item)
            watcher.StatusNotifierItemUnregistered(item)
    bus.add_signal_receiver(owner_changed, signal_name="NameOwnerChanged", dbus_interface="org.freedesktop.DBus")
    if bus.request_name(WATCHER_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        raise RuntimeError("another watcher owns " + WATCHER_NAME)
    _emit({"event": "ready"})
    loop.run()


def _main_loop_until_signalled(watch_stdin):
    from gi.repository import GLib
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, lambda *_: (loop.quit(), False)[1])
    if watch_stdin and not os.path.samefile("/dev/null", "/proc/self/fd/0"):
        GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP,
                          lambda fd, cond: (loop.quit(), False)[1] if not os.read(fd, 4096) else True)
    return loop


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    session = sub.add_parser("session")
    session.add_argument("--no-watcher", action="store_true")
    watch = sub.add_parser("watch")
    watch.add_argument("--address", required=True)
    prop = sub.add_parser("property")
    for name in ("--address", "--dest", "--path", "--interface", "--name"):
        prop.add_argument(name, required=True)
    layout = sub.add_parser("layout")
    for name in ("--address", "--dest", "--menu-path"):
        layout.add_argument(name, required=True)
    clicked = sub.add_parser("click")
    for name in ("--address", "--dest", "--menu-path"):
        clicked.add_argument(name, required=True)
    clicked.add_argument("--id", type=int, required=True)
    args = parser.parse_args()

    if args.command == "property":
        print(json.dumps(get_property(args.address, args.dest, args.path, args.interface, args.name)))
    elif args.command == "layout":
        print(json.dumps(get_layout(args.address, args.dest, args.menu_path)))
    elif args.command == "click":
        click(args.address, args.dest, args.menu_path, args.id)
        print("null")
    elif args.command == "watch":
        _die_with_parent(signal.SIGTERM)
        run_watcher(args.address, _main_loop_until_signalled(watch_stdin=False))
    elif args.command == "session":
        _die_with_parent(signal.SIGTERM)
        loop = _main_loop_until_signalled(watch_stdin=True)
        with DesktopSession(watcher=False, own_groups=False) as desktop:
            _emit({"event": "session", "display": desktop.display, "address": desktop.address})
            if args.no_watcher:
                loop.run()
            else:
                run_watcher(desktop.address, loop)


if __name__ == "__main__":
    main()
