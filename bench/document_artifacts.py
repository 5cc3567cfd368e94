#!/usr/bin/python3
"""The worker tool "artifact.create_document" through the host's socket, against openpyxl
(write-only mode) and python-docx writing the same content in the same run:
  a 10,000-row XLSX (integer, float, boolean, short text, "&<" text, null, object, 200-byte text)
  a 200-paragraph DOCX (headings, paragraphs, bullets)
The host is timed from request to reply; the peers only for building and saving their document,
in one Python process started once, one round per line it reads. Host and peer rounds alternate
(A, B, B, A...); prints a row per format with the median of the per-pair ratios (goal: both at
most 0.5), the file sizes and the host's peak memory.

    bench/document_artifacts.py HOST_BINARY
"""
import json
import os
import shutil
import sys
import tempfile
import time

from bench_client import Client, SteppedPeer, alternate, report_times, start_host, stop_host

ROUNDS = 9
PEER = "/usr/bin/python3"

PEER_SCRIPT = r"""
import json, sys, time
import docx, openpyxl
rows, blocks, xlsx_path, docx_path = json.loads(sys.stdin.readline())


def xlsx():
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Data")
    for row in rows:
        ws.append([json.dumps(c, separators=(",", ":"), sort_keys=True) if isinstance(c, dict) else c for c in row])
    wb.save(xlsx_path)


def docx_file():
    d = docx.Document()
    for kind, text in blocks:
        if kind == "h2":
            d.add_heading(text, level=1)
        elif kind == "bullet":
            d.add_paragraph("- " + text, style="List Paragraph")
        else:
            d.add_paragraph(text, style="Body Text")
    d.save(docx_path)


# One round per line read ("xlsx" or "docx"), answered with its time, so rounds take turns with the host's.
for line in sys.stdin:
    start = time.perf_counter()
    (xlsx if line.strip() == "xlsx" else docx_file)()
    print(json.dumps(time.perf_counter() - start), flush=True)
"""


def content():
    rows = [[n, n * 1.25, n % 2 == 0, f"row {n}", "&<", None, {"n": n, "k": "v"}, "x" * 200] for n in range(10000)]
    blocks = []
    for n in range(200):
        kind = ("h2", "para", "bullet")[n % 3]
        blocks.append((kind, f"Block {n}: " + "words of the paragraph " * 4))
    markdown = "\n".join(("## " if kind == "h2" else "- " if kind == "bullet" else "") + text for kind, text in blocks)
    return rows, blocks, markdown


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    rows, blocks, markdown = content()
    root = tempfile.mkdtemp(prefix="vk-bench-")
    host = None
    try:
        sock_path = os.path.join(root, "ipc.sock")
        ws = os.path.join(root, "home", "ws")
        os.makedirs(ws)
        env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "data"),
                   VELKOR_SHELL="headless", VELKOR_IPC_SOCKET=sock_path, ASAN_OPTIONS="detect_leaks=0",
                   TMPDIR=root)
        host = start_host([binary], env, sock_path)
        client = Client(sock_path)
        ids = {"workerId": "w1", "managerId": "m1", "boardId": "b1"}
        client.desktop({"command": "worker.start", "payload": dict(ids, workspaceRoot=ws)})

        def host_run(args):
            start = time.perf_counter()
            reply = client.desktop({"command": "worker.tool.call", "payload": dict(
                ids, toolName="artifact.create_document", args=args)})
            elapsed = time.perf_counter() - start
            if (reply.get("ok") or {}).get("ok") is not True:
                sys.exit(f"artifact.create_document failed: {str(reply)[:300]}")
            return elapsed

        xlsx_args = {"path": "host.xlsx", "sheets": [{"name": "Data", "rows": rows}]}
        docx_args = {"path": "host.docx", "title": "Benchmark", "markdown": markdown}
        peer_xlsx = os.path.join(root, "peer.xlsx")
        peer_docx = os.path.join(root, "peer.docx")
        peer = SteppedPeer([PEER, "-c", PEER_SCRIPT])
        try:
            peer.proc.stdin.write(json.dumps([rows, blocks, peer_xlsx, peer_docx]) + "\n")
            peer.proc.stdin.flush()
            for fmt, args, host_file, peer_file in (("xlsx", xlsx_args, "host.xlsx", peer_xlsx),
                                                     ("docx", docx_args, "host.docx", peer_docx)):
                hosts, peers = alternate(lambda: host_run(args), lambda: peer.round(fmt), ROUNDS)
                report_times(f"artifact.create_document {fmt.upper()} (request to reply) / "
                             f"{'openpyxl' if fmt == 'xlsx' else 'python-docx'} (write only)",
                             hosts, peers, "ms", goal=0.5, scale=1000)
                print(f"{fmt}: sizes host {os.path.getsize(os.path.join(ws, host_file))} B, "
                      f"peer {os.path.getsize(peer_file)} B")
        finally:
            peer.close()
        peak = peak_memory_kib(host.pid)
        print(f"host peak memory: {peak / 1024:.1f} MiB")
    finally:
        if host is not None:
            stop_host(host)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
