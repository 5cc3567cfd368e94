#!/usr/bin/python3
"""`updater_download` of a 64 MiB signed package from a loopback HTTP server through the host's
socket (download, BLAKE2b as bytes arrive, minisign check), against `curl -so pkg URL && minisign
-Vm pkg -p key.pub` of the same package in the same run, in pairs alternately first. Prints the
medians and reports the median of the per-pair ratios (goal: within 1.5x).

    bench/updater.py HOST_BINARY

The host must be built with VELKOR_TEST_HOOKS: the endpoint and key come from the environment.
"""
import base64
import gzip
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import time

from bench_client import alternate, median, report_times, serve_files, start_host

RUNS = 9
SIZE = 64 << 20


def make_package(folder):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as tar:
        for name, data in ((".velkor-install", b'{"version": "0.21.0", "platform": "linux-x86_64"}'),
                           ("bin/payload", os.urandom(SIZE - 64 * 1024))):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    data = gzip.compress(raw.getvalue(), compresslevel=1)
    path = os.path.join(folder, "pkg.tar.gz")
    with open(path, "wb") as f:
        f.write(data)
    return path, data


def call(sock_path, cmd):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    s.sendall((json.dumps({"type": "invoke", "id": 1, "cmd": cmd}) + "\n").encode())
    buf = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("host closed the connection")
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            msg = json.loads(line)
            if msg.get("type") == "reply" and msg.get("id") == 1:
                s.close()
                return msg


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = tempfile.mkdtemp(prefix="vk-bench-")
    httpd = None
    host = None
    try:
        pub, sec = os.path.join(root, "key.pub"), os.path.join(root, "key.sec")
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True, capture_output=True)
        pkg, data = make_package(root)
        subprocess.run(["minisign", "-S", "-s", sec, "-m", pkg, "-t", "version:0.21.0 platform:linux-x86_64"],
                       check=True, capture_output=True)
        with open(pkg + ".minisig") as f:
            sig = f.read()
        routes = {"/pkg.tar.gz": data}
        httpd, base = serve_files("127.0.0.1", routes)
        routes["/latest.json"] = json.dumps({"version": "0.21.0", "packages": {"linux-x86_64": {
            "url": base + "/pkg.tar.gz", "size": len(data), "signature": sig}}}).encode()

        with open(pub, "rb") as f:
            key = base64.b64encode(f.read()).decode()
        sock_path = os.path.join(root, "ipc.sock")
        env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "data"),
                   VELKOR_SHELL="headless", VELKOR_IPC_SOCKET=sock_path, ASAN_OPTIONS="detect_leaks=0",
                   VELKOR_UPDATE_ENDPOINT=base + "/latest.json", VELKOR_UPDATE_PUBLIC_KEY=key)
        os.makedirs(env["HOME"])
        host = start_host([sys.argv[1]], env, sock_path)

        def host_run():
            reply = call(sock_path, "updater_download")
            if reply.get("ok", "x") is not None:
                sys.exit(f"updater_download failed: {reply}")

        def peer_run():
            out = os.path.join(root, "peer.tar.gz")
            subprocess.run(["curl", "-so", out, base + "/pkg.tar.gz"], check=True)
            subprocess.run(["minisign", "-Vm", out, "-x", pkg + ".minisig", "-p", pub], check=True,
                           capture_output=True)

        host_times, peer_times = alternate(lambda: timed(host_run), lambda: timed(peer_run), RUNS)
        print(f"updater_download of {len(data) >> 20} MiB: host {median(host_times) * 1000:.0f} ms, "
              f"curl + minisign {median(peer_times) * 1000:.0f} ms")
        report_times("updater_download / curl + minisign", host_times, peer_times, "ms", 1.5, scale=1000)
    finally:
        if host is not None:
            host.terminate()
            host.wait(10)
        if httpd is not None:
            httpd.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
