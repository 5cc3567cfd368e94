"""The updater commands against the built host: a signed manifest and packages served from a
loopback HTTP server, keys and signatures made by minisign, and an install folder of the test's
own named to the host through VELKOR_TEST_UPDATE_INSTALL_DIR."""
import base64
import gzip
import http.server
import io
import json
import os
import subprocess
import tarfile
import tempfile
import threading
import time

import pytest

from conftest import poll

STATUS = "desktop:updater:status"
CURRENT = "0.20.7"
NEW = "0.21.0"
NOT_CONFIGURED = "The updater is not configured in this build."
ALREADY = "An update is already installing. Keep Velkor open until it finishes."
CLOSE_TEXT = "An update is installing. Keep Velkor open until the installer finishes."
QUIT_TEXT = "An update is installing. Velkor will close and relaunch automatically when the installer is ready."
DOWNLOADING = "Downloading update. Keep Velkor open until the installer is ready."
INSTALLING = "Download complete. Installing update now."
VERIFY = "Update signature verification failed: "


def marker(version):
    return json.dumps({"version": version, "platform": "linux-x86_64"}).encode()


class Server:
    """A threaded HTTP server on loopback: routes map a path to a response; every request is recorded."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append({"path": self.path, "headers": dict(self.headers)})
                route = server.routes.get(self.path)
                if route is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body, mode = route["body"], route.get("mode", "length")
                chunk, pause = route.get("chunk", 64 * 1024), route.get("pause", 0)
                self.send_response(route.get("status", 200))
                if mode == "length":
                    self.send_header("Content-Length", str(len(body)))
                elif mode == "chunked":
                    self.send_header("Transfer-Encoding", "chunked")
                else:  # no length: the body ends with the connection
                    self.send_header("Connection", "close")
                    self.close_connection = True
                self.end_headers()
                try:
                    for i in range(0, len(body), chunk):
                        piece = body[i:i + chunk]
                        if mode == "chunked":
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                        else:
                            self.wfile.write(piece)
                        self.wfile.flush()
                        if pause:
                            time.sleep(pause)
                    if mode == "chunked":
                        self.wfile.write(b"0\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def package_requests(self):
        return [r for r in self.requests if r["path"] != "/latest.json"]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Keys:
    def __init__(self, folder):
        self.folder = folder
        for name in ("a", "b"):
            subprocess.run(["minisign", "-G", "-W", "-p", self.pub(name), "-s", self.sec(name)], check=True,
                           capture_output=True)

    def pub(self, name):
        return os.path.join(self.folder, name + ".pub")

    def sec(self, name):
        return os.path.join(self.folder, name + ".key")

    def configured(self, name="a"):
        with open(self.pub(name), "rb") as f:
            return base64.b64encode(f.read()).decode()

    def sign(self, data, name="a", legacy=False, version=NEW):
        pkg = os.path.join(self.folder, "pkg")
        with open(pkg, "wb") as f:
            f.write(data)
        argv = ["minisign", "-S", "-s", self.sec(name), "-m", pkg, "-x", pkg + ".sig",
                "-t", f"timestamp:1 version:{version} platform:linux-x86_64"]
        subprocess.run(argv + (["-l"] if legacy else []), check=True, capture_output=True)
        with open(pkg + ".sig", encoding="utf-8") as f:
            return f.read()


def tar_gz(entries):
    """entries: (TarInfo, data or None)."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for info, data in entries:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return gzip.compress(raw.getvalue())


def file_entry(name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size, info.mode = len(data), mode
    return info, data


def package(version=NEW, payload=b"new program", extra=()):
    return tar_gz([file_entry(".velkor-install", marker(version)), file_entry("bin/velkor-desktop", payload, 0o755),
                   file_entry("share/version", version.encode()), *extra])


@pytest.fixture(scope="module")
def keys():
    folder = tempfile.mkdtemp(prefix="vk-keys-")
    yield Keys(folder)
    subprocess.run(["rm", "-rf", folder], check=False)


@pytest.fixture
def server():
    s = Server()
    yield s
    s.close()


@pytest.fixture
def install_dir(host_root):
    path = os.path.join(host_root, "install", "velkor")
    os.makedirs(os.path.join(path, "bin"))
    os.makedirs(os.path.join(path, "share"))
    for rel, data in ((".velkor-install", marker(CURRENT)), ("bin/velkor-desktop", b"old program"),
                      ("share/version", CURRENT.encode())):
        with open(os.path.join(path, rel), "wb") as f:
            f.write(data)
    return path


def tree(path):
    out = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, path)
            if os.path.islink(full):
                out[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                out[rel] = ("dir", os.stat(full).st_mode)
            else:
                with open(full, "rb") as f:
                    out[rel] = ("file", os.stat(full).st_mode, f.read())
    return out


@pytest.fixture
def updater_host(start_host, host_env, server, keys, install_dir):
    def start(**env):
        e = dict(host_env, VELKOR_UPDATE_ENDPOINT=server.base + "/latest.json",
                 VELKOR_UPDATE_PUBLIC_KEY=keys.configured(), VELKOR_TEST_UPDATE_INSTALL_DIR=install_dir)
        e.update(env)
        return start_host(e)
    return start


def serve_update(server, keys, data=None, version=NEW, sig=None, size=None, mode="length", pause=0, chunk=64 * 1024,
                 **manifest_extra):
    data = package(version) if data is None else data
    server.routes["/pkg.tar.gz"] = {"body": data, "mode": mode, "pause": pause, "chunk": chunk}
    manifest = {"version": version,
                "packages": {"linux-x86_64": {"url": server.base + "/pkg.tar.gz",
                                              "size": len(data) if size is None else size,
                                              "signature": keys.sign(data) if sig is None else sig}}}
    manifest.update(manifest_extra)
    server.routes["/latest.json"] = {"body": json.dumps(manifest).encode()}
    return data


def statuses(client):
    return [e["payload"] for e in client.events if e.get("event") == STATUS]


def windows(client):
    return {w["label"]: w for w in client.shell("state")["ok"]["windows"]}


def no_leftovers(install_dir):
    return os.listdir(os.path.dirname(install_dir)) == [os.path.basename(install_dir)]


def test_check_answers_the_summary_or_null(updater_host, server, keys):
    host = updater_host()
    c = host.client()
    cases = [
        ({"date": "2025-03-12T09:05:00Z", "notes": "Fixes"}, "2025-03-12 9:05:00.0 +00:00:00", "Fixes"),
        ({"date": "2025-03-12T09:05:00+05:30"}, "2025-03-12 9:05:00.0 +05:30:00", None),
        ({"date": "2025-03-12T09:05:00.25Z"}, "2025-03-12 9:05:00.25 +00:00:00", None),
        ({}, None, None),
    ]
    for extra, date, body in cases:
        serve_update(server, keys, **extra)
        assert c.invoke("updater_check")["ok"] == {"body": body, "currentVersion": CURRENT, "date": date,
                                                    "version": NEW}
    for version in (CURRENT, "0.20.6", "0.9.0"):
        serve_update(server, keys, version=version)
        assert c.invoke("updater_check")["ok"] is None
    manifest = json.loads(server.routes["/latest.json"]["body"])
    manifest.update(version=NEW, packages={"darwin-aarch64": manifest["packages"]["linux-x86_64"]})
    server.routes["/latest.json"] = {"body": json.dumps(manifest).encode()}
    assert c.invoke("updater_check")["ok"] is None
    assert host.saw_stderr(lambda l: l == "[updater] No release artifact for current platform on update server: "
                                          "Velkor could not find a release for linux-x86_64 on the update server.")
    server.routes["/latest.json"] = {"body": b"{not json"}
    assert c.invoke("updater_check")["error"] == "The update manifest is malformed: it is not JSON."
    assert server.package_requests() == []
    assert statuses(c) == []


def test_an_unreachable_endpoint_answers_its_error(updater_host, install_dir):
    # A port nothing listens on: the server is bound and closed at once.
    probe = Server()
    dead = probe.base
    probe.close()
    host = updater_host(VELKOR_UPDATE_ENDPOINT=dead + "/latest.json")
    c = host.client()
    assert c.invoke("updater_check")["error"].startswith("Could not reach the update server: ")
    reply = c.invoke("updater_download_and_install")
    assert reply["error"].startswith("Could not reach the update server: ")
    assert statuses(c) == []
    assert c.shell("close-window", label="main")["ok"] is None
    assert windows(c)["main"]["visible"] is False


def scan_consistently(install_dir, stop, seen, failures):
    """Reads the marker and the version file of the install folder by its name, again and again;
    a scan whose folder was swapped out under it (its descriptor no longer the folder's name) is
    not a view of the folder and is skipped."""
    while not stop.is_set():
        try:
            fd = os.open(install_dir, os.O_RDONLY | os.O_DIRECTORY)
        except FileNotFoundError:
            failures.append("install folder missing")
            continue
        try:
            names = sorted(os.listdir(fd))
            with open(os.open(".velkor-install", os.O_RDONLY, dir_fd=fd), "rb") as f:
                version = json.loads(f.read())["version"]
            with open(os.open("share/version", os.O_RDONLY, dir_fd=fd), "rb") as f:
                file_version = f.read().decode()
            if os.stat(install_dir).st_ino != os.fstat(fd).st_ino:
                continue
            if version != file_version or names != [".velkor-install", "bin", "share"]:
                failures.append((version, file_version, names))
            seen.add(version)
        except (FileNotFoundError, NotADirectoryError):
            if os.stat(install_dir).st_ino == os.fstat(fd).st_ino:
                failures.append("file missing in the current folder")
        finally:
            os.close(fd)


def test_a_signed_package_installs_with_progress(updater_host, server, keys, install_dir):
    data = serve_update(server, keys, data=package(payload=os.urandom(600 * 1024)), chunk=100 * 1024, pause=0.3)
    host = updater_host()
    c = host.client()
    stop, seen, failures = threading.Event(), set(), []
    scanner = threading.Thread(target=scan_consistently, args=(install_dir, stop, seen, failures))
    scanner.start()
    try:
        assert c.invoke("updater_download_and_install", timeout=60)["ok"] is None
        # The scanner looks once more after the swap, however late a busy machine lets it run.
        poll(lambda: NEW in seen, timeout=30)
    finally:
        stop.set()
        scanner.join()
    events = statuses(c)
    assert events[0] == {"status": "downloading", "version": NEW, "downloadedBytes": 0, "totalBytes": None,
                         "progressPct": 0, "message": DOWNLOADING}
    assert type(events[0]["progressPct"]) is int
    progress, last = events[1:-1], events[-1]
    assert last == {"status": "installing", "version": NEW, "progressPct": 100, "message": INSTALLING}
    assert type(last["progressPct"]) is int
    assert len(progress) >= 3
    assert all(p["status"] == "downloading" and p["totalBytes"] == len(data) and p["message"] == DOWNLOADING
               for p in progress)
    assert progress[0]["downloadedBytes"] <= 100 * 1024
    assert progress[-1]["downloadedBytes"] == len(data) and progress[-1]["progressPct"] == 100.0
    assert all(type(p["progressPct"]) is float for p in progress)
    pcts = [p["progressPct"] for p in progress]
    assert pcts == sorted(pcts)
    with open(os.path.join(install_dir, ".velkor-install"), "rb") as f:
        assert json.loads(f.read())["version"] == NEW
    assert no_leftovers(install_dir)
    assert failures == [] and NEW in seen
    request = server.package_requests()[0]
    assert request["headers"]["Accept"] == "application/octet-stream"
    assert request["headers"]["User-Agent"].startswith("Velkor/0.20.7")
    # Closing hides again and no event follows.
    assert c.shell("close-window", label="main")["ok"] is None
    assert windows(c)["main"]["visible"] is False
    assert len(statuses(c)) == len(events)


@pytest.mark.parametrize("mode", ["close", "chunked"])
def test_without_content_length_progress_has_no_total(updater_host, server, keys, install_dir, mode):
    serve_update(server, keys, data=package(payload=os.urandom(300 * 1024)), mode=mode, chunk=100 * 1024, pause=0.3)
    c = updater_host().client()
    assert c.invoke("updater_download_and_install", timeout=60)["ok"] is None
    events = statuses(c)
    progress = events[1:-1]
    assert progress and all(p["totalBytes"] is None and p["progressPct"] is None for p in progress)
    assert events[-1]["status"] == "installing" and events[-1]["progressPct"] == 100


def test_fast_chunks_report_the_first_and_the_final(updater_host, server, keys, install_dir):
    data = serve_update(server, keys, data=package(payload=os.urandom(512 * 1024)), chunk=16 * 1024)
    c = updater_host().client()
    assert c.invoke("updater_download_and_install", timeout=60)["ok"] is None
    kinds = [(e["status"], e.get("progressPct")) for e in statuses(c)]
    assert kinds[0] == ("downloading", 0) and kinds[-1] == ("installing", 100)
    assert kinds[2] == ("downloading", 100.0) and len(kinds) == 4
    assert statuses(c)[2]["downloadedBytes"] == len(data)


def test_the_legacy_signature_form_installs(updater_host, server, keys, install_dir):
    data = package()
    serve_update(server, keys, data=data, sig=keys.sign(data, legacy=True))
    c = updater_host().client()
    assert c.invoke("updater_download_and_install")["ok"] is None
    with open(os.path.join(install_dir, "share", "version")) as f:
        assert f.read() == NEW


def flip_byte(data):
    i = len(data) // 2
    return data[:i] + bytes([data[i] ^ 1]) + data[i + 1:]


def tampered(keys, how):
    data = package()
    good = keys.sign(data)
    lines = good.split("\n")
    if how == "flipped byte":
        return flip_byte(data), good, "the package does not match its signature"
    if how == "another key":
        return data, keys.sign(data, name="b"), "the package was signed with another key"
    if how == "edited comment":
        return data, good.replace("timestamp:1", "timestamp:2"), "the trusted comment does not match its signature"
    if how == "other version":
        return data, keys.sign(data, version="0.20.9"), \
            "the trusted comment does not name version 0.21.0 for linux-x86_64"
    if how == "truncated":
        return data, good[:len(good) // 2], "the signature file is malformed"
    if how == "foreign key id":
        raw = bytearray(base64.b64decode(lines[1]))
        raw[2] ^= 0xFF
        lines[1] = base64.b64encode(bytes(raw)).decode()
        return data, "\n".join(lines), "the package was signed with another key"
    raise AssertionError(how)


@pytest.mark.parametrize("how", ["flipped byte", "another key", "edited comment", "other version", "truncated",
                                 "foreign key id"])
def test_a_bad_signature_installs_nothing(updater_host, server, keys, install_dir, how):
    data, sig, reason = tampered(keys, how)
    serve_update(server, keys, data=data, sig=sig)
    before = tree(install_dir)
    c = updater_host().client()
    reply = c.invoke("updater_download_and_install")
    assert reply["error"] == VERIFY + reason
    events = statuses(c)
    assert [e["status"] for e in events[-2:]] == ["installing", "failed"]
    assert events[-1] == {"status": "failed", "version": NEW, "message": VERIFY + reason}
    assert tree(install_dir) == before and no_leftovers(install_dir)
    # The download-only command refuses it the same way, with no events.
    count = len(statuses(c))
    assert c.invoke("updater_download")["error"] == VERIFY + reason
    assert len(statuses(c)) == count


def unsafe(kind):
    good = [file_entry(".velkor-install", marker(NEW))]
    if kind == "dot-dot":
        return good + [file_entry("../x", b"escaped")], "The update package holds a path outside its folder."
    if kind == "absolute":
        return good + [file_entry("/tmp/vk-updater-x", b"escaped")], "The update package holds a path outside its folder."
    if kind == "link out":
        info = tarfile.TarInfo("bin/l")
        info.type, info.linkname = tarfile.SYMTYPE, "../../x"
        return good + [(info, None)], "The update package holds a link that leads outside its folder."
    if kind == "device":
        info = tarfile.TarInfo("null")
        info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
        return good + [(info, None)], "The update package holds a device or another special file."
    if kind == "too big":
        # Only the header: it declares 3 GiB, more than any install may unpack to.
        info = tarfile.TarInfo("huge")
        info.size = 3 << 30
        return good + [(info, None)], "The update package unpacks to more than 2147483648 bytes."
    raise AssertionError(kind)


def raw_tar_gz(entries):
    """Like tar_gz, but writes headers by hand so an entry may declare more data than follows."""
    out = b""
    for info, data in entries:
        out += info.tobuf(tarfile.PAX_FORMAT)
        if data:
            out += data + b"\0" * (-len(data) % 512)
    return gzip.compress(out + b"\0" * 1024)


@pytest.mark.parametrize("kind", ["dot-dot", "absolute", "link out", "device", "too big"])
def test_an_unsafe_archive_installs_nothing(updater_host, server, keys, install_dir, host_root, kind):
    entries, reason = unsafe(kind)
    serve_update(server, keys, data=raw_tar_gz(entries))
    before = tree(install_dir)
    c = updater_host().client()
    assert c.invoke("updater_download_and_install")["error"] == reason
    assert statuses(c)[-1] == {"status": "failed", "version": NEW, "message": reason}
    assert tree(install_dir) == before and no_leftovers(install_dir)
    assert not os.path.exists(os.path.join(host_root, "install", "x"))
    assert not os.path.exists("/tmp/vk-updater-x")


def test_nothing_installed_is_writable_by_group_or_others(updater_host, server, keys, install_dir):
    # A validly signed package that asks for world-writable programs still installs them writable
    # by their owner only.
    folder = tarfile.TarInfo("bin")
    folder.type, folder.mode = tarfile.DIRTYPE, 0o777
    data = tar_gz([file_entry(".velkor-install", marker(NEW), 0o666), (folder, None),
                   file_entry("bin/velkor-desktop", b"new program", 0o777),
                   file_entry("share/version", NEW.encode(), 0o666)])
    serve_update(server, keys, data=data)
    c = updater_host().client()
    assert c.invoke("updater_download_and_install")["ok"] is None
    installed = tree(install_dir)
    assert installed["bin/velkor-desktop"] == ("file", 0o100755, b"new program")
    assert installed["bin"] == ("dir", 0o40755)
    assert installed[".velkor-install"][1] & 0o7777 == 0o644
    assert all(entry[1] & 0o022 == 0 for entry in installed.values()), installed


def names_beyond_ascii():
    link = tarfile.TarInfo("share/à-café")
    link.type, link.linkname = tarfile.SYMTYPE, "café.txt"
    return [file_entry("share/café.txt", "crème".encode()), file_entry("share/naïve/名前.txt", b"deep"), (link, None)]


@pytest.mark.parametrize("locale", ["C", "C.UTF-8"])
def test_names_beyond_ascii_install_in_any_locale(updater_host, server, keys, install_dir, locale):
    # Python writes them into pax headers as UTF-8, as packaging does.
    serve_update(server, keys, data=package(extra=names_beyond_ascii()))
    c = updater_host(LANG=locale, LC_ALL=locale).client()
    assert c.invoke("updater_download_and_install")["ok"] is None
    installed = tree(install_dir)
    assert installed["share/café.txt"][2] == "crème".encode()
    assert installed["share/naïve/名前.txt"][2] == b"deep"
    assert installed["share/à-café"] == ("link", "café.txt")
    assert no_leftovers(install_dir)


def test_a_malformed_pax_header_is_refused_with_libarchives_reason(updater_host, server, keys, install_dir):
    # The record's length runs past its header: libarchive passes over the header with a warning,
    # which would install the entry under the name of its plain header.
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for info, data in [file_entry(".velkor-install", marker(NEW)), *names_beyond_ascii()]:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    record = " path=share/café.txt\n".encode()
    body = raw.getvalue()
    at = body.index(record)
    assert body[at - 2:at] == str(2 + len(record)).encode()
    serve_update(server, keys, data=gzip.compress(body[:at - 2] + b"99" + body[at:]))
    before = tree(install_dir)
    c = updater_host(LANG="C", LC_ALL="C").client()
    reason = "The update package is not a valid archive: Ignoring malformed pax extended attribute."
    assert c.invoke("updater_download_and_install")["error"] == reason
    assert statuses(c)[-1] == {"status": "failed", "version": NEW, "message": reason}
    assert tree(install_dir) == before and no_leftovers(install_dir)


def test_a_404_or_an_oversized_download_fails(updater_host, server, keys, install_dir):
    serve_update(server, keys)
    del server.routes["/pkg.tar.gz"]
    c = updater_host().client()
    text = "Download request failed with status: 404 Not Found"
    assert c.invoke("updater_download_and_install")["error"] == text
    assert statuses(c) == [statuses(c)[0], {"status": "failed", "version": NEW, "message": text}]
    for mode in ("length", "chunked"):
        data = serve_update(server, keys, mode=mode)
        manifest = json.loads(server.routes["/latest.json"]["body"])
        manifest["packages"]["linux-x86_64"]["size"] = len(data) - 1
        server.routes["/latest.json"] = {"body": json.dumps(manifest).encode()}
        text = f"The update package is larger than the {len(data) - 1} bytes its manifest gives."
        assert c.invoke("updater_download_and_install")["error"] == text
        assert statuses(c)[-1]["message"] == text
    assert c.shell("close-window", label="main")["ok"] is None
    assert windows(c)["main"]["visible"] is False


def test_closing_and_quitting_are_refused_while_installing(updater_host, server, keys, install_dir):
    serve_update(server, keys, data=package(payload=os.urandom(256 * 1024)), mode="chunked", chunk=32 * 1024,
                 pause=0.4)
    host = updater_host()
    c = host.client()
    other = host.client()
    first = c.start_invoke("updater_download_and_install")
    deadline = time.monotonic() + 30
    while not server.package_requests() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert other.invoke("updater_download_and_install")["error"] == ALREADY
    c.shell("tray-click", item="hide")
    assert c.shell("close-window", label="main")["ok"] is None
    state = windows(c)["main"]
    assert state["visible"] is True and state["focused"] is True
    assert c.shell("tray-click", item="quit")["ok"] is None
    assert host.proc.poll() is None
    reply = c.reply_for(first, timeout=60)
    assert reply["ok"] is None
    blocked = [e for e in statuses(c) if e["status"] == "close_blocked"]
    assert blocked == [{"message": CLOSE_TEXT, "status": "close_blocked"},
                       {"message": QUIT_TEXT, "status": "close_blocked"}]
    assert not any(e.get("event") == "desktop:quit-requested" for e in c.events)
    # Afterwards closing hides again.
    assert c.shell("close-window", label="main")["ok"] is None
    assert windows(c)["main"]["visible"] is False


def test_after_a_failed_install_quit_goes_ahead(updater_host, server, keys, install_dir):
    data, sig, _ = tampered(keys, "flipped byte")
    serve_update(server, keys, data=data, sig=sig)
    host = updater_host()
    c = host.client()
    assert "error" in c.invoke("updater_download_and_install")
    assert c.shell("close-window", label="main")["ok"] is None
    assert windows(c)["main"]["visible"] is False
    assert c.shell("tray-click", item="quit")["ok"] is None
    # The quit starts: either the handshake's event or the host ending.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and host.proc.poll() is None and \
            not any(e.get("event") == "desktop:quit-requested" for e in c.events):
        try:
            msg = c._read_message(0.2)
            if msg.get("type") == "event":
                c.events.append(msg)
        except TimeoutError:
            continue
        except OSError:  # the host closed the socket on its way out
            host.proc.wait(30)
    assert host.proc.poll() is not None or any(e.get("event") == "desktop:quit-requested" for e in c.events)


def test_download_only_installs_nothing_and_emits_nothing(updater_host, server, keys, install_dir):
    serve_update(server, keys, data=package(payload=os.urandom(128 * 1024)), chunk=32 * 1024, pause=0.3)
    before = tree(install_dir)
    c = updater_host().client()
    pending = c.start_invoke("updater_download")
    while not server.package_requests():
        time.sleep(0.02)
    assert c.shell("close-window", label="main")["ok"] is None
    assert windows(c)["main"]["visible"] is False
    assert c.reply_for(pending, timeout=60)["ok"] is None
    assert statuses(c) == []
    assert tree(install_dir) == before
    serve_update(server, keys, version=CURRENT)
    assert c.invoke("updater_download")["error"] == "No update available"
    assert c.invoke("updater_download_and_install")["error"] == "No update available"
    assert statuses(c) == []


def test_without_a_marker_nothing_is_downloaded(updater_host, server, keys, install_dir):
    os.remove(os.path.join(install_dir, ".velkor-install"))
    serve_update(server, keys)
    c = updater_host().client()
    assert c.invoke("updater_download_and_install")["error"] == (
        "Velkor cannot update itself here: no .velkor-install marker beside the program (only a release install "
        "updates itself).")
    assert server.package_requests() == [] and statuses(c) == []
    assert c.shell("close-window", label="main")["ok"] is None
    assert windows(c)["main"]["visible"] is False


def test_an_unconfigured_build_says_so(updater_host, server, keys):
    serve_update(server, keys)
    c = updater_host(VELKOR_UPDATE_PUBLIC_KEY="").client()
    for command in ("updater_check", "updater_download", "updater_download_and_install"):
        assert c.invoke(command)["error"] == NOT_CONFIGURED
    assert server.requests == [] and statuses(c) == []
