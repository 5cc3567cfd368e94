"""The worker tool "fetch" over the host's socket, in a private network namespace: fixture HTTP and
HTTPS servers on documentation addresses (the HTTPS one's certificate from a test CA that stands in
for the system's bundle there), a sentinel listener on loopback that must never be reached, a hosts
file and a small DNS server of the test's own. Nothing leaves the namespace. An ordinary user gets
the namespace inside a user namespace of its own, where it is root."""
import ctypes
import json
import os
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
from collections import Counter
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import pytest
from needs import need

from conftest import poll, read_text, runtime_dir

PUBLIC_V4 = "203.0.113.10"
PUBLIC_V6 = "2001:db8::10"
LITERAL = "fetch cannot target local or private network addresses."
RESOLVED = "fetch cannot target hosts that resolve to local or private addresses."
LOCALHOST = "fetch cannot target localhost."
SLOW_LOOKUP = "Failed to resolve fetch host: the lookup took too long"
NO_LOOKUP_SLOT = "Failed to resolve fetch host: too many earlier name lookups are still unanswered"
# The host's cap on name lookups running at once.
MAX_LOOKUPS = 8
HOSTS = {
    "public.test": ["203.0.113.10"],
    "loop.test": ["127.0.0.1"],
    "mapped.test": ["::ffff:127.0.0.1"],
    "private.test": ["192.168.1.1"],
    "mixed.test": ["203.0.113.10", "127.0.0.1"],
    "tls.test": ["203.0.113.10"],
    "wrong.test": ["203.0.113.10"],
}
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000


def unavailable(reason):
    """Skips for want of something the test set-up (scripts/install-deps, a kernel that lets users
    make namespaces) provides; under CI, which has that set-up, the same want is a failure."""
    need(False, f"the fetch suite's set-up is incomplete: {reason}")


def run(*argv):
    subprocess.run(list(argv), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Sentinel:
    """Counts the connections accepted on loopback, IPv4 and IPv6, on one port."""

    def __init__(self):
        self.count = 0
        self.v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.v4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.v4.bind(("127.0.0.1", 0))
        self.port = self.v4.getsockname()[1]
        self.v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.v6.bind(("::1", self.port))
        for s in (self.v4, self.v6):
            s.listen(64)
            threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def _accept(self, s):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            self.count += 1
            conn.close()


class DnsFixture:
    """Answers A queries on 127.0.0.53:53: "rebind.test" gets 203.0.113.10 the first time and
    127.0.0.1 ever after; "silent.test" gets no answer at all, ever; every other name, and every
    other query type, gets no address."""

    def __init__(self):
        self.rebind_queries = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.53", 53))
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(512)
            except OSError:
                return
            answer = self._answer(data)
            if answer is not None:
                self.sock.sendto(answer, peer)

    def _answer(self, query):
        qid, = struct.unpack("!H", query[:2])
        labels, pos = [], 12
        while query[pos]:
            labels.append(query[pos + 1:pos + 1 + query[pos]].decode().lower())
            pos += 1 + query[pos]
        qtype, = struct.unpack("!H", query[pos + 1:pos + 3])
        question = query[12:pos + 5]
        name = ".".join(labels)
        if name == "silent.test":
            return None
        answers = []
        if name == "rebind.test" and qtype == 1:
            self.rebind_queries += 1
            answers.append(PUBLIC_V4 if self.rebind_queries == 1 else "127.0.0.1")
        rcode = 0 if name == "rebind.test" else 3
        header = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, len(answers), 0, 0)
        body = b"".join(struct.pack("!HHHIH", 0xC00C, 1, 1, 0, 4) + socket.inet_aton(a) for a in answers)
        return header + question + body


class Fixture(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    requests = []
    streamed = [0]
    # Set once the stream's handler is done: the client went away, or all of it was sent.
    stream_ended = threading.Event()

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _handle(self):
        url = urlparse(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        body = self._body()
        Fixture.requests.append({"method": self.command, "path": url.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                                 "header_names": list(self.headers.keys()), "body": body.decode("latin-1")})
        if url.path == "/bytes":
            self._send(int(query.get("status", 200)), b"x" * int(query["n"]))
        elif url.path == "/echo":
            self._send(200, json.dumps(Fixture.requests[-1]).encode())
        elif url.path == "/redirect":
            self._send(int(query.get("code", 302)), b"moved", [("Location", query["to"])])
        elif url.path == "/loop":
            n = int(query["n"])
            self._send(302, b"", [("Location", f"/loop?n={n + 1}")])
        elif url.path == "/stream":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            chunk = b"y" * 65536
            try:
                while Fixture.streamed[0] < (1 << 30):
                    self.wfile.write(chunk)
                    Fixture.streamed[0] += len(chunk)
            except OSError:
                pass
            finally:
                Fixture.stream_ended.set()
        elif url.path == "/cut":
            # The head promises 100 bytes, the connection ends after 5.
            self.send_response(int(query.get("status", 503)))
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"xxxxx")
            self.close_connection = True
        elif url.path == "/stall":
            time.sleep(60)
        else:
            self._send(200, b"hello")

    do_GET = do_POST = do_PUT = do_DELETE = _handle


class V6Server(ThreadingHTTPServer):
    address_family = socket.AF_INET6


def libc_unshare(flags):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(flags) != 0:
        return os.strerror(ctypes.get_errno())
    return None


def enter_namespaces():
    """Moves this process into a new network and mount namespace; an ordinary user first into a
    user namespace of its own, mapped to root there, which owns the other two. Answers why not,
    or None."""
    if os.geteuid() == 0:
        refusal = libc_unshare(CLONE_NEWNET | CLONE_NEWNS)
        return None if refusal is None else f"unshare(net, mount) refused: {refusal}"
    uid, gid = os.geteuid(), os.getegid()
    refusal = libc_unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS)
    if refusal is not None:
        why = f"unshare(user, net, mount) refused as uid {uid}: {refusal}"
        try:
            with open("/proc/sys/kernel/unprivileged_userns_clone") as f:
                if f.read().strip() == "0":
                    why += " (sysctl kernel.unprivileged_userns_clone is 0)"
        except OSError:
            pass
        return why
    for name, text in (("setgroups", "deny"), ("uid_map", f"0 {uid} 1"), ("gid_map", f"0 {gid} 1")):
        with open(f"/proc/self/{name}", "w") as f:
            f.write(text)
    return None


def make_certificates(folder):
    """A test CA and a certificate it signs for "tls.test"; answers (CA file, certificate, key)."""
    ca_key, ca, key, csr, cert, ext = (os.path.join(folder, n) for n in
                                       ("ca.key", "ca.pem", "tls.key", "tls.csr", "tls.pem", "tls.ext"))
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:tls.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=Velkor fetch test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign")
    run("openssl", "req", "-new", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=tls.test")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial", "2", "-days", "2",
        "-extfile", ext, "-out", cert)
    return ca, cert, key


def serve(server):
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@pytest.fixture(scope="module")
def net():
    """Moves this test process (and so the host it starts) into a new network and mount
    namespace, then sets up the addresses, names, the test CA and servers."""
    if threading.active_count() != 1:
        unavailable("the network namespace needs a single-threaded test process")
    refusal = enter_namespaces()
    if refusal is not None:
        unavailable(refusal)
    folder = tempfile.mkdtemp(prefix="vk-net-")
    try:
        run("mount", "--make-rprivate", "/")
        run("ip", "link", "set", "lo", "up")
        run("ip", "addr", "add", f"{PUBLIC_V4}/32", "dev", "lo")
        run("ip", "-6", "addr", "add", f"{PUBLIC_V6}/128", "dev", "lo", "nodad")
        ca, cert, key = make_certificates(folder)
    except (OSError, subprocess.CalledProcessError) as e:
        detail = e.stderr.decode(errors="replace").strip() if isinstance(e, subprocess.CalledProcessError) else e
        unavailable(f"the private network namespace could not be set up: {detail}")
    if not os.path.isfile(CA_BUNDLE):
        unavailable(f"{CA_BUNDLE} is missing (package ca-certificates)")
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w") as f:
        for name, addresses in HOSTS.items():
            for address in addresses:
                f.write(f"{address} {name}\n")
    resolv = os.path.join(folder, "resolv.conf")
    with open(resolv, "w") as f:
        # The resolver's longest wait: a lookup of "silent.test" outlasts any call.
        f.write("nameserver 127.0.0.53\noptions timeout:30 attempts:5\n")
    run("mount", "--bind", hosts, "/etc/hosts")
    run("mount", "--bind", resolv, "/etc/resolv.conf")
    run("mount", "--bind", ca, CA_BUNDLE)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    servers = [ThreadingHTTPServer((PUBLIC_V4, 0), Fixture), V6Server((PUBLIC_V6, 0), Fixture),
               ThreadingHTTPServer((PUBLIC_V4, 0), Fixture)]
    servers[1].server_address = (PUBLIC_V6, servers[1].server_address[1])
    servers[2].socket = tls.wrap_socket(servers[2].socket, server_side=True)
    for server in servers:
        serve(server)

    class Net:
        port = servers[0].server_address[1]
        port6 = servers[1].server_address[1]
        tls_port = servers[2].server_address[1]
        sentinel = Sentinel()
        dns = DnsFixture()

        def url(self, path, host=PUBLIC_V4):
            return f"http://{host}:{self.port}{path}"

        def tls_url(self, path, host="tls.test"):
            return f"https://{host}:{self.tls_port}{path}"

    yield Net()
    for server in servers:
        server.shutdown()


class Worker:
    """A started host with worker "w1": calling it makes one fetch; start and reply split a call
    so that many run at once."""

    def __init__(self, host, host_root):
        self.pid = host.proc.pid
        self.client = host.client()
        workspace = os.path.join(host_root, "home", "ws")
        os.makedirs(workspace, exist_ok=True)
        assert "ok" in self.client.desktop({"command": "worker.start", "payload": {
            "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace}})

    def start(self, args):
        return self.client.start_invoke("desktop_invoke", {"request": {"command": "worker.tool.call", "payload": {
            "workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": "fetch", "args": args}}})

    def reply(self, msg_id, timeout=60):
        return self.client.reply_for(msg_id, timeout)

    def __call__(self, args, timeout=60):
        return self.reply(self.start(args), timeout)


PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                   "NO_PROXY")


@pytest.fixture
def worker_with(net, host_env, start_host, host_root):
    """Starts a host whose environment holds no proxy but the given variables; answers its Worker."""
    started = []

    def start(**variables):
        env = {k: v for k, v in host_env.items() if k not in PROXY_VARIABLES}
        env.update(variables)
        worker = Worker(start_host(env), host_root)
        started.append(worker)
        Fixture.requests.clear()
        return worker

    yield start
    for worker in started:
        worker.client.close()


@pytest.fixture
def fetch(worker_with):
    return worker_with()


def sentinel_url(net, host):
    return f"http://{host}:{net.sentinel.port}/"


BYPASS = [
    ("127.0.0.1", LITERAL), ("127.1", LITERAL), ("0x7f.1", LITERAL), ("0177.0.0.1", LITERAL),
    ("2130706433", LITERAL), ("%31%32%37.0.0.1", LITERAL), ("0", LITERAL), ("0.0.0.0", LITERAL),
    ("[::1]", LITERAL), ("[::ffff:127.0.0.1]", LITERAL), ("[::ffff:7f00:1]", LITERAL),
    ("[::127.0.0.1]", LITERAL), ("[64:ff9b::7f00:1]", LITERAL), ("[64:ff9b:1::cb00:710a]", LITERAL),
    ("[2002:7f00:1::]", LITERAL),
    ("169.254.169.254", LITERAL), ("[fe80::1]", LITERAL), ("[fd00::1]", LITERAL), ("100.64.0.1", LITERAL),
    ("198.18.0.1", LITERAL), ("224.0.0.1", LITERAL), ("255.255.255.255", LITERAL),
    ("localhost", LOCALHOST), ("LOCALHOST.", LOCALHOST), ("api.localhost", LOCALHOST),
    ("loop.test", RESOLVED), ("mapped.test", RESOLVED), ("private.test", RESOLVED), ("mixed.test", RESOLVED),
]


def test_bypass_table_is_refused_and_never_connects(net, fetch):
    for host, text in BYPASS:
        reply = fetch({"url": sentinel_url(net, host)})
        assert reply.get("error") == text, (host, reply)
    assert net.sentinel.count == 0


def test_redirects_to_refused_targets_end_the_call(net, fetch):
    targets = [(sentinel_url(net, host), text) for host, text in BYPASS]
    targets.append(("file:///etc/passwd", "fetch only supports http and https URLs."))
    for target, text in targets:
        reply = fetch({"url": net.url("/redirect?code=302&to=" + target.replace("%", "%25"))})
        assert reply.get("error") == text, (target, reply)
    assert net.sentinel.count == 0


def test_public_addresses_and_names_are_fetched(net, fetch):
    for url in (net.url("/"), net.url("/", "public.test"), f"http://[{PUBLIC_V6}]:{net.port6}/"):
        assert fetch({"url": url})["ok"] == {"ok": True, "status": 200, "text": "hello", "truncated": False}, url


def test_bodies_bounds_and_errors(net, fetch):
    assert fetch({"url": net.url("/bytes?n=12000")})["ok"]["truncated"] is False
    over = fetch({"url": net.url("/bytes?n=12001")})["ok"]
    assert (len(over["text"]), over["truncated"]) == (12000, True)
    assert len(fetch({"url": net.url("/bytes?n=500"), "max_chars": 50})["ok"]["text"]) == 200
    short = fetch({"url": net.url("/bytes?status=404&n=5")})["ok"]
    assert short == {"ok": False, "output": "HTTP error 404: xxxxx", "status": 404, "truncated": False}
    long = fetch({"url": net.url("/bytes?status=404&n=5000")})["ok"]
    assert long["output"] == "HTTP error 404: " + "x" * 4000 + "\n...[truncated]"
    assert long["truncated"] is True
    # The status came and the body broke off: libcurl's reason, not a guess.
    cut = fetch({"url": net.url("/cut?status=503")})["ok"]
    assert (cut["ok"], cut["status"], cut["truncated"]) == (False, 503, False)
    # libcurl's detail ("transfer closed with 95 bytes remaining to read") varies by version.
    assert cut["output"].startswith("HTTP error 503: Transferred a partial file: ") and "95 bytes" in cut["output"], cut


def test_methods_headers_and_bodies_arrive_as_sent(net, fetch):
    assert fetch({"url": net.url("/echo"), "method": "patch"})["ok"] == {
        "ok": False, "output": "Unsupported HTTP method: patch"}
    seen = json.loads(fetch({"url": net.url("/echo"), "method": "Delete"})["ok"]["text"])
    assert seen["method"] == "DELETE"
    assert seen["headers"]["user-agent"].startswith("Mozilla/5.0 (Windows NT 10.0; Win64; x64)")
    assert seen["headers"]["accept-language"] == "en-US,en;q=0.9"
    seen = json.loads(fetch({"url": net.url("/echo"), "headers": {"user-agent": "mine"}})["ok"]["text"])
    assert seen["headers"]["user-agent"] == "mine"
    seen = json.loads(fetch({"url": net.url("/echo"), "headers": {"User-Agent": 5}})["ok"]["text"])
    assert "user-agent" not in seen["headers"]
    for body, sent, typed in ((None, "null", True), ({"a": 1}, '{"a":1}', True), ("a=1", "a=1", False)):
        seen = json.loads(fetch({"url": net.url("/echo"), "method": "POST", "body": body})["ok"]["text"])
        assert seen["body"] == sent
        assert (seen["headers"].get("content-type") == "application/json") == typed


def test_invalid_headers_send_nothing(net, fetch):
    for headers in ({"X-A": "a\r\nInjected: 1"}, {"X-A": "a\u0000b"}, {"Bad Name": "v"}):
        reply = fetch({"url": net.url("/echo"), "headers": headers})["ok"]
        assert reply["ok"] is False and reply["output"].startswith("Failed to send request: "), reply
    assert Fixture.requests == []


def test_redirects_are_followed_and_judged_per_hop(net, fetch):
    relative = fetch({"url": net.url("/redirect?to=/echo")})["ok"]
    assert json.loads(relative["text"])["path"] == "/echo"
    kept = json.loads(fetch({"url": net.url("/redirect?code=307&to=/echo"), "method": "POST", "body": "b=2"})["ok"]["text"])
    assert (kept["method"], kept["body"]) == ("POST", "b=2")
    as_get = json.loads(fetch({"url": net.url("/redirect?code=303&to=/echo"), "method": "PUT", "body": "b=2"})["ok"]["text"])
    assert (as_get["method"], as_get["body"]) == ("GET", "")
    cross = f"http://[{PUBLIC_V6}]:{net.port6}/echo"
    moved = json.loads(fetch({"url": net.url("/redirect?to=" + cross),
                              "headers": {"Authorization": "Bearer t", "Cookie": "c=1", "X-Keep": "k"}})["ok"]["text"])
    assert "authorization" not in moved["headers"] and "cookie" not in moved["headers"]
    assert moved["headers"]["x-keep"] == "k"
    same = json.loads(fetch({"url": net.url("/redirect?to=/echo"), "headers": {"Authorization": "Bearer t"}})["ok"]["text"])
    assert same["headers"]["authorization"] == "Bearer t"
    assert fetch({"url": net.url("/loop?n=0")})["ok"] == {
        "ok": False, "output": "Failed to send request: too many redirects"}
    assert len([r for r in Fixture.requests if r["path"] == "/loop"]) == 11


def test_a_rebinding_name_never_reaches_loopback(net, fetch):
    first = fetch({"url": f"http://rebind.test:{net.sentinel.port}/"})
    # The first answer is the fixture's address, where nothing listens on the sentinel's port: the
    # call fails to connect or is answered, but never by loopback.
    assert "ok" in first or "error" in first
    assert fetch({"url": f"http://rebind.test:{net.port}/"})["error"] == RESOLVED
    assert net.sentinel.count == 0


def test_a_huge_body_is_cut_at_the_bound(net, fetch):
    Fixture.streamed[0] = 0
    Fixture.stream_ended.clear()
    reply = fetch({"url": net.url("/stream"), "max_chars": 1000}, timeout=120)["ok"]
    assert (len(reply["text"]), reply["truncated"]) == (1000, True)
    # The server writes until the host hangs up or all of it went: a host that read on would let it
    # write far more than the bound before it ends.
    assert Fixture.stream_ended.wait(120), "the host kept the stream's connection open"
    assert Fixture.streamed[0] < (1 << 30) // 4


def test_the_worker_log_redacts_authorization(net, fetch, host_root):
    fetch({"url": net.url("/echo"), "headers": {"Authorization": "Bearer sekrit-value-123"}})
    log = read_text(os.path.join(runtime_dir(host_root), "worker-logs", "w1.json"))
    assert "sekrit-value-123" not in log


def task_names(pid):
    """The names of the process's threads, one per entry of /proc/{pid}/task."""
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # the thread ended meanwhile
    return names


def test_silent_peers_end_calls_at_the_overall_bound_and_leave_few_threads(net, fetch):
    """A server that never answers, and fifty calls to a name whose lookup never answers, all at
    once (they share the 45-s wait): each call ends at the bound, and the lookups still running
    afterwards are no more than the host's cap, however many calls asked."""
    assert fetch({"url": net.url("/")})["ok"]["ok"] is True
    before = len(task_names(fetch.pid))
    started = time.monotonic()
    stall = fetch.start({"url": net.url("/stall")})
    lookups = [fetch.start({"url": f"http://silent.test:{net.port}/"}) for _ in range(50)]
    # The time-outs only catch a call that never ends; the bound is 45 s from the call's start.
    reply = fetch.reply(stall, timeout=300)["ok"]
    assert reply["ok"] is False and reply["output"].startswith("Failed to send request: ")
    assert time.monotonic() - started > 40
    texts = Counter(fetch.reply(msg_id, timeout=300).get("error") for msg_id in lookups)
    assert set(texts) <= {SLOW_LOOKUP, NO_LOOKUP_SLOT}, texts
    assert texts[NO_LOOKUP_SLOT] >= 50 - MAX_LOOKUPS, texts
    stuck = task_names(fetch.pid).count("fetch-lookup")
    assert 0 < stuck <= MAX_LOOKUPS
    # The blocking pool's threads that ran the calls retire after 10 s idle; the lookups stay.
    assert poll(lambda: len(task_names(fetch.pid)) <= before + MAX_LOOKUPS + 2, timeout=120), (before,
                                                                                               task_names(fetch.pid))


def test_tls_through_the_pinned_address_checks_the_url_name(net, fetch):
    """The connection goes to the address judged, the certificate is checked against the URL's
    name: the test CA's certificate for "tls.test" passes only under that name."""
    ok = fetch({"url": net.tls_url("/echo")})["ok"]
    assert ok["ok"] is True and json.loads(ok["text"])["path"] == "/echo"
    for host in ("wrong.test", PUBLIC_V4):
        output = fetch({"url": net.tls_url("/echo", host)})["ok"]["output"]
        assert output.startswith("Failed to send request: SSL peer certificate or SSH remote key was not OK: "), output
        assert f"'{host}'" in output, output
    assert [r["path"] for r in Fixture.requests] == ["/echo"]


def test_redirects_from_https_are_judged_per_hop(net, fetch):
    down = fetch({"url": net.tls_url("/redirect?to=" + net.url("/echo"))})["ok"]
    assert json.loads(down["text"])["path"] == "/echo"
    for target, text in ((sentinel_url(net, "127.0.0.1"), LITERAL), (sentinel_url(net, "loop.test"), RESOLVED),
                         (f"https://localhost:{net.sentinel.port}/", LOCALHOST)):
        assert fetch({"url": net.tls_url("/redirect?to=" + target)}).get("error") == text, target
    assert net.sentinel.count == 0


class Proxy(BaseHTTPRequestHandler):
    """A forward proxy that answers every request itself, naming the target it was asked for."""
    protocol_version = "HTTP/1.1"
    targets = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        Proxy.targets.append(self.path)
        body = b"via proxy"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def test_the_environment_proxy_is_the_one_address_outside_the_target(net, worker_with):
    proxy = serve(ThreadingHTTPServer(("127.0.0.1", 0), Proxy))
    Proxy.targets.clear()
    fetch = worker_with(http_proxy=f"http://127.0.0.1:{proxy.server_address[1]}", no_proxy="public.test")
    try:
        assert fetch({"url": net.url("/")})["ok"]["text"] == "via proxy"
        assert Proxy.targets == [net.url("/")]
        # The target is judged before the proxy is used; no_proxy names go direct.
        assert fetch({"url": sentinel_url(net, "127.0.0.1")})["error"] == LITERAL
        assert fetch({"url": net.url("/", "public.test")})["ok"]["text"] == "hello"
        assert len(Proxy.targets) == 1
    finally:
        proxy.shutdown()


def test_a_proxy_that_cannot_be_resolved_or_read_is_named(net, worker_with):
    fetch = worker_with(http_proxy="http://noproxy.test:3128", https_proxy="http://[::1")
    assert fetch({"url": net.url("/")}).get("error") == (
        "Failed to resolve fetch proxy host noproxy.test (named by the environment): Name or service not known")
    assert fetch({"url": net.tls_url("/")}).get("error", "").startswith(
        "Invalid fetch proxy URL (named by the environment): ")
    assert Fixture.requests == []
