"""The bring-your-own-key relay "byok.fetch" over the host's socket, against a local HTTP server
that records every request and answers in chunks with pauses: how the request is built, whole and
streamed replies, the 4 MiB stream limit and the 64 MiB whole-reply cap, error statuses, refusals,
and two relays in flight at once."""
import http.server
import threading
import time

import pytest

MIB = 1024 * 1024
STREAM_LIMIT = 4 * MIB
LIMIT_TEXT = "Model stream exceeded the 4 MB response limit"
PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")


def limit_lines(extra):
    """100-byte lines that add up to exactly 4 MiB (plus `extra` bytes on the last line)."""
    count = STREAM_LIMIT // 100
    lines = [b"x" * 99 + b"\n"] * (count - 1)
    lines.append(b"y" * (STREAM_LIMIT - 100 * (count - 1) + extra - 1) + b"\n")
    return lines


class Provider(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ProviderHandler)
        self.requests = []
        self.lock = threading.Lock()
        # Long enough for the second relay to arrive on a busy machine; only a relay that never
        # comes breaks it.
        self.together = threading.Barrier(2, timeout=120)

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


class ProviderHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with self.server.lock:
            self.server.requests.append({"method": self.command, "path": self.path,
                                         "headers": list(self.headers.items()), "body": body})
        route = self.path.split("?")[0]
        if route == "/ok":
            self.whole(200, b"ok")
        elif route == "/lines":
            self.chunked([b"one\n", b"two\n", b"three\n"])
        elif route == "/bytes":
            self.chunked([bytes([b]) for b in b'data: {"delta":"hi"}\n'], pause=0.002)
        elif route == "/exact":
            self.chunked(limit_lines(0), pause=0)
        elif route == "/over":
            self.chunked(limit_lines(1), pause=0)
        elif route == "/missing":
            self.chunked([b"no such ", b"model"], status=404)
        elif route == "/not-utf8":
            self.chunked([b"fine\n", b"bad \xff\xfe\n", b"never\n"])
        elif route == "/endless":
            self.endless()
        elif route.startswith("/slow/"):
            # Answers only once both relays have arrived: relays that ran one after the other
            # would never meet here.
            try:
                self.server.together.wait()
                met = b"together"
            except threading.BrokenBarrierError:
                met = b"alone"
            self.chunked([route[len("/slow/"):].encode() + b" ", met + b"\n"], pause=0.2)
        else:
            self.whole(500, b"unknown route")

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def whole(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def chunked(self, pieces, status=200, pause=0.05):
        self.send_response(status)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            # Groups tiny pieces into one write only when no pause is wanted.
            batch = []
            for piece in pieces:
                batch.append(b"%x\r\n%s\r\n" % (len(piece), piece))
                if pause or len(batch) >= 1000:
                    self.wfile.write(b"".join(batch))
                    self.wfile.flush()
                    batch = []
                    if pause:
                        time.sleep(pause)
            self.wfile.write(b"".join(batch) + b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def endless(self):
        """Far more than 64 MiB, made as it goes, until the relay hangs up."""
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        block = (b"z" * 99 + b"\n") * 10000
        try:
            for _ in range(1000):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True


@pytest.fixture
def provider():
    server = Provider()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture
def host_env(host_env):
    # The relay must reach the local provider directly, whatever proxy the machine has.
    for name in PROXY_VARIABLES:
        host_env.pop(name, None)
    return host_env


# Reply waits only catch a hang: a 4 MiB stream of 100-byte lines is some 42,000 events, which a
# sanitizer-built host on a busy machine may take minutes to send.
REPLY_WAIT = 300


def fetch(client, payload, timeout=REPLY_WAIT):
    return client.desktop(["byok.fetch", payload], timeout)


def chunk_events(client):
    return [e["payload"] for e in client.events if e["event"] == "byok-stream-chunk"]


def header(request, name):
    values = [v for k, v in request["headers"] if k.lower() == name.lower()]
    return values[0] if values else None


def test_the_request_is_built_from_the_payload(client, provider):
    cases = [
        ({"method": "get"}, "GET", b"", None),
        ({}, "POST", b"", None),
        ({"body": None}, "POST", b"null", "application/json"),
        ({"method": "put", "body": {"b": [1, True], "a": "x"}}, "PUT", b'{"a":"x","b":[1,true]}', "application/json"),
        ({"body": "raw {text}"}, "POST", b"raw {text}", None),
        ({"method": "DELETE"}, "DELETE", b"", None),
    ]
    for extra, method, body, content_type in cases:
        reply = fetch(client, dict(extra, url=provider.url("/ok?q=1")))
        assert reply == {"type": "reply", "id": reply["id"], "ok": {"status": 200, "text": "ok"}}, extra
        sent = provider.requests[-1]
        assert (sent["method"], sent["path"], sent["body"]) == (method, "/ok?q=1", body), extra
        assert header(sent, "Content-Type") == content_type, extra
        assert header(sent, "User-Agent") is None
        assert int(header(sent, "Content-Length") or 0) == len(body)

    fetch(client, {"url": provider.url("/ok"), "method": "GET",
                   "headers": {"X-B": "2", "Authorization": "Bearer k", "X-A": "1", "X-Count": 5, "X-Null": None}})
    ours = [(k, v) for k, v in provider.requests[-1]["headers"] if k.lower() in ("authorization", "x-a", "x-b", "x-count", "x-null")]
    assert ours == [("Authorization", "Bearer k"), ("X-A", "1"), ("X-B", "2")]
    assert chunk_events(client) == []


def test_refusals_and_send_failures(client, provider):
    url = provider.url("/ok")
    cases = [
        ({"method": "POST"}, "Missing url parameter"),
        ({"url": url, "method": "patch"}, "Unsupported HTTP method: patch"),
        ({"url": "file:///etc/passwd"}, "Failed to send request: "),
        ({"url": "not a url"}, "Failed to send request: "),
        ({"url": url, "headers": {"X-Api-Key": "sk-secret\r\nX-Evil: 1"}}, "Failed to send request: "),
    ]
    for payload, error in cases:
        reply = fetch(client, payload)
        assert reply["error"].startswith(error), (payload, reply)
        assert "sk-secret" not in reply["error"]
        if error.endswith(": "):
            assert len(reply["error"]) > len(error)
    assert provider.requests == []


def test_a_streamed_reply_is_relayed_line_by_line(client, provider):
    reply = fetch(client, {"url": provider.url("/lines"), "method": "GET", "requestId": "req-1"})
    assert reply["ok"] == {"done": True, "status": 200, "streamText": "one\ntwo\nthree\n"}
    assert chunk_events(client) == [{"chunk": "one\n", "requestId": "req-1"},
                                    {"chunk": "two\n", "requestId": "req-1"},
                                    {"chunk": "three\n", "requestId": "req-1"}]

    client.events.clear()
    reply = fetch(client, {"url": provider.url("/bytes"), "requestId": ""})
    assert reply["ok"] == {"done": True, "status": 200, "streamText": 'data: {"delta":"hi"}\n'}
    assert chunk_events(client) == [{"chunk": 'data: {"delta":"hi"}\n', "requestId": ""}]


def test_the_stream_limit_is_4_mib(client, provider):
    reply = fetch(client, {"url": provider.url("/exact"), "requestId": "a"})
    assert len(reply["ok"]["streamText"]) == STREAM_LIMIT
    assert len(chunk_events(client)) == len(limit_lines(0))

    client.events.clear()
    reply = fetch(client, {"url": provider.url("/over"), "requestId": "b"})
    assert reply["error"] == LIMIT_TEXT
    events = chunk_events(client)
    assert len(events) == len(limit_lines(1)) - 1
    assert events[-1] == {"chunk": "x" * 99 + "\n", "requestId": "b"}


def test_an_error_status_fails_with_its_body_and_no_events(client, provider):
    reply = fetch(client, {"url": provider.url("/missing"), "requestId": "r"})
    assert reply["error"] == "HTTP error 404: no such model"
    assert chunk_events(client) == []


def test_a_streamed_line_that_is_not_utf8_ends_the_relay(client, provider):
    reply = fetch(client, {"url": provider.url("/not-utf8"), "requestId": "u"})
    assert reply["error"].startswith("Failed to read stream line: ")
    assert chunk_events(client) == [{"chunk": "fine\n", "requestId": "u"}]


def test_a_whole_reply_over_64_mib_is_refused(client, provider):
    reply = fetch(client, {"url": provider.url("/endless")})
    assert reply["error"] == "Failed to read response body: the reply is larger than 64 MiB"


def test_two_relays_are_in_flight_at_once(client, provider):
    first = client.start_invoke("desktop_invoke", {"request": ["byok.fetch", {"url": provider.url("/slow/a"),
                                                                             "requestId": "a"}]})
    second = client.start_invoke("desktop_invoke", {"request": ["byok.fetch", {"url": provider.url("/slow/b"),
                                                                              "requestId": "b"}]})
    assert client.reply_for(first, REPLY_WAIT)["ok"]["streamText"] == "a together\n"
    assert client.reply_for(second, REPLY_WAIT)["ok"]["streamText"] == "b together\n"
    by_id = {}
    for event in chunk_events(client):
        by_id.setdefault(event["requestId"], []).append(event["chunk"])
    # Each line arrived in two pieces, a pause apart, and is relayed once whole.
    assert by_id == {"a": ["a together\n"], "b": ["b together\n"]}
