"""A client of the host's IPC socket for the Python benchmarks: one `desktop_invoke` at a time."""
import json
import socket


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.buf = b""
        self.next_id = 0

    def desktop(self, request):
        """Sends one router request and answers its reply, passing over events."""
        self.next_id += 1
        self.sock.sendall((json.dumps({"type": "invoke", "id": self.next_id, "cmd": "desktop_invoke",
                                       "args": {"request": request}}) + "\n").encode())
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                msg = json.loads(line)
                if msg.get("type") == "reply" and msg.get("id") == self.next_id:
                    return msg
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("host closed the connection")
            self.buf += chunk
