#!/usr/bin/env python3
"""An HTTP proxy that records what reaches it and forwards nothing.

Listens on 127.0.0.1 at a free port and prints that port as the first line
of its standard output. Every request, CONNECT included, is appended to the
file given as the first argument as one JSON line: {"method", "target",
"authorization", "body"}. It answers as a model server would, so that a
client sent through it carries on: a model list ("proxied") for a target
ending in /models, a whole reply "proxied" for a POST, 502 for CONNECT."""

import http.server
import json
import sys
import threading

lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "target": self.path,
                 "authorization": self.headers.get("Authorization"),
                 "body": body.decode("utf-8", "replace")}
        with lock, open(self.server.record, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, status, payload):
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        self.record()
        if self.path.rstrip("/").endswith("/models"):
            self.answer(200, {"object": "list", "data": [{"id": "proxied"}]})
        else:
            self.answer(404, {"error": "no such path"})

    def do_POST(self):
        self.record()
        self.answer(200, {"choices": [{"message": {"content": "proxied"}}]})

    def do_CONNECT(self):
        self.record()
        self.answer(502, {"error": "no tunnels here"})


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.record = sys.argv[1]
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
