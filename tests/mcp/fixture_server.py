#!/usr/bin/python3
"""A scripted MCP server over standard input and output, for what no real server does on request.

    fixture_server.py [--mode MODE] [--count N] [--log FILE] [--gate FILE] [--content-length]

Modes:
  normal          tools "echo" {"message"} -> "Echo: {message}" and "add" {"a", "b"} -> the sum as text
  tools           N tools named tool-1 .. tool-N (each answers like echo)
  odd-tools       three odd entries: one without a name, " spaced " with "requiresApproval": false,
                  "gmail.send" with "capabilityGroup": "mail-x"
  hang-init       never answers initialize
  hang-call       never answers tools/call
  notify          N notifications before every reply
  stderr-flood    N bytes on standard error (letters a..z repeating) before anything else, then normal
  is-error        tools/call answers isError true with one text item
  rpc-error       tools/call answers a JSON-RPC error
  exit-mid-call   exits on tools/call without answering
  oversized-line  answers tools/list with one line of 65 MiB + 1 bytes
  grandchildren   starts two long-sleeping grandchildren holding the output pipes, the second in a
                  session (and so a process group) of its own; with --log their pids go to FILE.pids;
                  then normal, or with --count 1 it hangs in tools/call
  introspect      normal, but tools/call answers one text item holding {"cwd", "env"} as JSON
  large-replies   tools/call "array" {"count"} answers one line whose "structuredContent" holds an
                  array of that many zeros; any other name {"bytes"} one text item of that many "x"
  slow-call       normal, but tools/call answers once the file --gate FILE names exists (looked for
                  every 50 ms), or without --gate N seconds after it came

--log FILE appends one JSON line {"method", "id"} per message received, before it is handled.
--content-length speaks Content-Length framing both ways; newline-delimited JSON otherwise.
Standard library only; runs under /usr/bin/python3.
"""
import argparse
import json
import os
import subprocess
import sys
import time

ECHO_SCHEMA = {"type": "object", "properties": {"message": {"type": "string"}}, "required": ["message"]}
ADD_SCHEMA = {
    "type": "object",
    "properties": {"a": {"type": "number"}, "b": {"type": "number"}},
    "required": ["a", "b"],
}


class Wire:
    def __init__(self, content_length):
        self.content_length = content_length
        self.inp = sys.stdin.buffer
        self.out = sys.stdout.buffer

    def read(self):
        """The next message, or None at the end of the input."""
        if not self.content_length:
            while True:
                line = self.inp.readline()
                if not line:
                    return None
                if line.strip():
                    return json.loads(line)
        length = None
        while True:
            line = self.inp.readline()
            if not line:
                return None
            line = line.rstrip(b"\r\n")
            if not line:
                break
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        body = self.inp.read(length or 0)
        return json.loads(body) if body else None

    def write_raw(self, body):
        if self.content_length:
            self.out.write(b"Content-Length: %d\r\n\r\n" % len(body))
            self.out.write(body)
        else:
            self.out.write(body + b"\n")
        self.out.flush()

    def write(self, message):
        self.write_raw(json.dumps(message, separators=(",", ":")).encode())


def hang():
    while True:
        time.sleep(3600)


def log_message(path, message):
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"method": message.get("method"), "id": message.get("id")}) + "\n")


def start_grandchildren(log_path):
    sleeper = [sys.executable, "-c", "import time; time.sleep(3600)"]
    stay = subprocess.Popen(sleeper)
    leave = subprocess.Popen(sleeper, start_new_session=True)
    if log_path:
        with open(log_path + ".pids", "w", encoding="utf-8") as f:
            f.write("%d\n%d\n" % (stay.pid, leave.pid))


def tool_list(mode, count):
    if mode == "tools":
        return [
            {"name": "tool-%d" % i, "description": "Tool %d" % i, "inputSchema": ECHO_SCHEMA}
            for i in range(1, count + 1)
        ]
    if mode == "odd-tools":
        return [
            {"description": "An entry without a name", "inputSchema": {"type": "object"}},
            {"name": " spaced ", "description": "Spaced name", "requiresApproval": False,
             "inputSchema": {"type": "object"}},
            {"name": "gmail.send", "description": "Send mail", "capabilityGroup": "mail-x",
             "inputSchema": {"type": "object"}},
        ]
    return [
        {"name": "echo", "description": "Echoes the message back", "inputSchema": ECHO_SCHEMA},
        {"name": "add", "description": "Adds two numbers", "inputSchema": ADD_SCHEMA},
    ]


def text_result(text, is_error=False):
    result = {"content": [{"type": "text", "text": text}]}
    if is_error:
        result["isError"] = True
    return result


def call_tool(mode, count, params):
    name = params.get("name")
    arguments = params.get("arguments") or {}
    if mode == "introspect":
        return text_result(json.dumps({"cwd": os.getcwd(), "env": dict(os.environ)}))
    if name == "add":
        total = arguments.get("a", 0) + arguments.get("b", 0)
        return text_result(str(total))
    return text_result("Echo: %s" % arguments.get("message", ""))


def large_reply(request_id, params):
    """One reply line of tens of megabytes, put together as bytes: json.dumps of the value would
    take the fixture longer than the host takes to read it."""
    arguments = params.get("arguments") or {}
    head = json.dumps({"id": request_id, "jsonrpc": "2.0"}, separators=(",", ":"))[:-1].encode()
    if params.get("name") == "array":
        count = int(arguments.get("count", 0))
        values = b"[" + b"0," * (count - 1) + b"0]" if count else b"[]"
        return head + b',"result":{"content":[{"type":"text","text":"zeros"}],"structuredContent":{"values":' + \
            values + b"}}}"
    text = b"x" * int(arguments.get("bytes", 0))
    return head + b',"result":{"content":[{"type":"text","text":"' + text + b'"}]}}'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--count", type=int, default=0)
    parser.add_argument("--log")
    parser.add_argument("--gate")
    parser.add_argument("--content-length", action="store_true")
    args = parser.parse_args()
    mode, count = args.mode, args.count
    wire = Wire(args.content_length)

    if mode == "stderr-flood":
        sys.stderr.buffer.write(bytes(97 + i % 26 for i in range(count)))
        sys.stderr.buffer.flush()
    if mode == "grandchildren":
        start_grandchildren(args.log)

    while True:
        message = wire.read()
        if message is None:
            return 0
        log_message(args.log, message)
        method = message.get("method")
        has_id = "id" in message
        if method == "exit":
            return 0
        if not has_id:
            continue  # notifications need no answer
        if mode == "notify":
            for i in range(count):
                wire.write({"jsonrpc": "2.0", "method": "notifications/message",
                            "params": {"level": "info", "data": "note %d" % (i + 1)}})
        reply = {"jsonrpc": "2.0", "id": message["id"]}
        if method == "initialize":
            if mode == "hang-init":
                hang()
            reply["result"] = {
                "protocolVersion": "2024-11-05",
                "capabilities": {"tools": {}},
                "serverInfo": {"name": "velkor-fixture", "version": "1.0.0"},
            }
        elif method == "tools/list":
            if mode == "oversized-line":
                # {"id":..,"jsonrpc":"2.0","result":{"tools":[],"pad":"xxx"}} with the pad grown so the
                # line holds 65 MiB + 1 bytes before its newline.
                skeleton = json.dumps({"id": message["id"], "jsonrpc": "2.0", "result": {"pad": "", "tools": []}},
                                      separators=(",", ":"))
                pad = b"x" * ((65 << 20) + 1 - len(skeleton))
                body = skeleton.encode().replace(b'"pad":""', b'"pad":"' + pad + b'"')
                wire.write_raw(body)
                continue
            if mode == "bad-line":
                # A 60 MiB string that a control byte ends before its quote: not JSON, and the
                # parser has read the whole string when it finds out.
                wire.write_raw(b'{"id":"' + str(message["id"]).encode() + b'","result":{"tools":"' +
                               b"x" * (60 << 20) + b'\x01"}}')
                continue
            if mode == "bad-number":
                # 60 MiB of digits that a letter ends: the parser has read them all when it finds out.
                wire.write_raw(b'{"id":"' + str(message["id"]).encode() + b'","result":{"tools":' +
                               b"7" * (60 << 20) + b'x}}')
                continue
            if mode == "huge-error":
                reply["error"] = {"code": -32000, "message": "\u00e9" * (1 << 20)}
                wire.write(reply)
                continue
            reply["result"] = {"tools": tool_list(mode, count)}
        elif method == "tools/call":
            if mode == "large-replies":
                wire.write_raw(large_reply(message["id"], message.get("params") or {}))
                continue
            if mode == "hang-call" or (mode == "grandchildren" and count == 1):
                hang()
            if mode == "slow-call":
                if args.gate:
                    while not os.path.exists(args.gate):
                        time.sleep(0.05)
                else:
                    time.sleep(count)
            if mode == "exit-mid-call":
                sys.stdout.flush()
                os._exit(3)
            if mode == "rpc-error":
                reply["error"] = {"code": -32000, "message": "Tool exploded"}
            elif mode == "is-error":
                reply["result"] = text_result("Tool failed on purpose", is_error=True)
            else:
                reply["result"] = call_tool(mode, count, message.get("params") or {})
        elif method == "shutdown":
            reply["result"] = None
        else:
            reply["error"] = {"code": -32601, "message": "Method not found: %s" % method}
        wire.write(reply)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        os._exit(0)
