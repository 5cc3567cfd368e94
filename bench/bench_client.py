"""A client of the host's IPC socket for the Python benchmarks: one call at a time."""
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.buf = bytearray()
        # Received into one buffer kept for the client's life: recv() would allocate its whole
        # size anew on every call, which costs more than a large reply's transfer.
        self.scratch = memoryview(bytearray(1 << 22))
        self.next_id = 0

    def invoke(self, cmd, args):
        """Sends one IPC call and answers its reply, passing over events."""
        self.next_id += 1
        self.sock.sendall((json.dumps({"type": "invoke", "id": self.next_id, "cmd": cmd, "args": args}) + "\n")
                          .encode())
        # One growing buffer, searched only where new bytes arrived: a reply of megabytes (a
        # screenshot) would otherwise be copied and rescanned once per received chunk.
        scanned = 0
        while True:
            end = self.buf.find(b"\n", scanned)
            if end < 0:
                scanned = len(self.buf)
                got = self.sock.recv_into(self.scratch)
                if not got:
                    raise RuntimeError("host closed the connection")
                self.buf += self.scratch[:got]
                continue
            line = bytes(self.buf[:end])
            del self.buf[:end + 1]
            scanned = 0
            msg = json.loads(line)
            if msg.get("type") == "reply" and msg.get("id") == self.next_id:
                return msg

    def desktop(self, request):
        """Sends one router request and answers its reply."""
        return self.invoke("desktop_invoke", {"request": request})


def start_host(argv, env, sock_path):
    """Starts the host quietly and waits (up to 60 s) for its socket; exits the benchmark when it
    does not come up. Answers the host process."""
    host = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not os.path.exists(sock_path):
        if time.monotonic() > deadline or host.poll() is not None:
            sys.exit("the host did not start")
        time.sleep(0.05)
    return host


def stop_host(host):
    """Asks the host to quit (SIGTERM), waiting up to 20 s before it is killed."""
    host.terminate()
    try:
        host.wait(20)
    except subprocess.TimeoutExpired:
        host.kill()
        host.wait()


def serve_files(address, routes):
    """Serves the bytes of `routes` (path -> body) over HTTP/1.1 on address:any-port from a
    background thread; other paths get 404. A client that stops reading mid-body (the host at its
    bound) is not an error. Answers the server (shut it down when done) and its base URL."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            body = routes.get(self.path)
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                view = memoryview(body)
                for i in range(0, len(body), 1 << 20):
                    self.wfile.write(view[i:i + (1 << 20)])
            except OSError:
                pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass

    httpd = Server((address, 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd, f"http://{address}:{httpd.server_address[1]}"


def paired_ratio(host, floor):
    """Median, lowest and highest of the per-pair ratios host[i] / floor[i], the pairs having been
    run alternately (A, B, A, B...)."""
    ratios = sorted(h / f for h, f in zip(host, floor) if f > 0)
    if not ratios:
        return (0.0, 0.0, 0.0)
    return (ratios[len(ratios) // 2], ratios[0], ratios[-1])


def report_row(road, host, floor, unit, ratio, goal=0.0):
    """Prints one row of the table `make bench` ends with (collected by bench/table.py): `host`
    and `floor` are medians in `unit`, `ratio` a paired_ratio triple, `goal` the highest ratio
    wanted (0 when the road has none)."""
    print("BENCH-ROW " + json.dumps({"road": road, "host": host, "floor": floor, "unit": unit,
                                     "ratio": ratio[0], "min": ratio[1], "max": ratio[2], "goal": goal}),
          flush=True)


def alternate(host_run, floor_run, rounds, warmup=1):
    """Runs the host's side and the floor's in pairs, alternately first (A, B, B, A, A, B...), after
    `warmup` pairs not kept; each run answers its sample. Answers (host samples, floor samples),
    index i of both from the same pair."""
    for _ in range(warmup):
        host_run()
        floor_run()
    hosts, floors = [], []
    for i in range(rounds):
        if i % 2 == 0:
            hosts.append(host_run())
            floors.append(floor_run())
        else:
            floors.append(floor_run())
            hosts.append(host_run())
    return hosts, floors


def report_times(road, hosts, floors, unit, goal=0.0, scale=1.0):
    """A row from paired costs (times: lower is better), shown times `scale` (1000 for seconds
    shown as ms)."""
    report_row(road, median(hosts) * scale, median(floors) * scale, unit, paired_ratio(hosts, floors), goal)


def report_rates(road, hosts, floors, unit, goal=0.0):
    """A row from paired throughputs (higher is better): the ratio is the floor's rate over the
    host's, so it reads as a cost like every other row (goal 1: at least the floor's rate)."""
    report_row(road, median(hosts), median(floors), unit, paired_ratio(floors, hosts), goal)


def median(samples):
    ordered = sorted(samples)
    return ordered[len(ordered) // 2] if ordered else 0.0


class SteppedPeer:
    """A peer program that runs one round for each line it reads and answers each with one JSON
    line, so its rounds can be taken in turns with the host's."""

    def __init__(self, argv, **popen):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **popen)

    def round(self, line="run"):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            sys.exit(f"{self.proc.args[0]} ended before answering a round")
        return json.loads(answer)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def in_turns(steps, rounds, warmup=1):
    """Runs the steps one after another each round, the order reversed every other round, after
    `warmup` rounds whose samples are not kept. Each step answers its sample; answers one list of
    samples per step."""
    for _ in range(warmup):
        for step in steps:
            step()
    samples = [[] for _ in steps]
    for i in range(rounds):
        order = range(len(steps)) if i % 2 == 0 else reversed(range(len(steps)))
        for k in order:
            samples[k].append(steps[k]())
    return samples


def start_chromium(home, profile):
    """Debian's chromium, headless, with its debugging port file in `profile` (where
    chrome-devtools-mcp's "--autoConnect" looks for Google Chrome's); exits the benchmark when the
    port does not open within 60 s. Answers the process (its own session: kill its group)."""
    os.makedirs(profile, exist_ok=True)
    proc = subprocess.Popen(["chromium", "--headless", "--remote-debugging-port=0", "--user-data-dir=" + profile,
                             "--no-first-run", "--no-sandbox", "about:blank"],
                            env=dict(os.environ, HOME=home), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    port_file = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + 60
    while not (os.path.exists(port_file) and os.path.getsize(port_file) > 0):
        if time.monotonic() > deadline or proc.poll() is not None:
            sys.exit("chromium did not open its debugging port")
        time.sleep(0.05)
    return proc
