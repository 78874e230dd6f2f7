#!/usr/bin/env python3
"""An OpenAI-compatible chat-completions server whose answers the tests script.

Listens on 127.0.0.1 at a free port and prints that port as the first line
of its standard output. GET /models lists the models given with --models
(or answers with --models-status and --models-body). A path segment of the
form NAME=VALUE (percent-encoded) in front of the endpoint sets that option
for the one request, so one server can play several: GET
/models-status=503/v1/models answers 503. POST /chat/completions
takes its script from the last message, when that is a JSON object:

  text          the whole response (default: "echo: " and the prompt)
  pieces        the streamed pieces (default: the text, four characters each)
  count         stream this many generated pieces "w0 ", "w1 ", ... instead
  delay         seconds to wait before each piece after the first
  stall         seconds to wait before answering at all
  wait_for      a gate's name: wait until a request that releases it has
                come before answering; a stream waits there before each
                piece after the first instead of `delay`. After a minute
                the request fails instead (HTTP 500, or an error event in
                a stream), so that a client that never released it fails
  release       a gate's name: open it once the answer has been sent and the
                client has closed the connection (so the client has taken
                this answer whole before a held one can come)
  silent        a gate's name: send nothing until the client closes the
                connection (at most a minute), then open the gate
  until         a gate's name: stream "w0 ", "w1 ", ... every `delay`
                seconds until the gate is open, then three more and the end
  status, body  answer with this status and raw body instead
  error_after   after this many pieces, fail: with an "error" object in a
                data event (error_style "event", the default) or with an
                "error:" line followed by [DONE] (error_style "line")
  drop_after    after this many pieces, close the connection mid-body
                (for a whole response: any value drops it mid-body)
  ending        "done" (default): a finish_reason chunk, then [DONE];
                "finish": the finish_reason chunk and the end of the body;
                "none": the end of the body with neither
  burst         true: write the whole stream at once, so that the server's
                own cost (a Python thread per connection, one write per
                piece) stays small beside the client's
  repeat        stream `count` pieces that are all this text, written in
                batches, as fast as the connection takes them
  flood         send `megabytes` MiB of a body the reply does not need:
                "error-body" (HTTP 500, then bytes that never end a JSON
                text), "padding" (HTTP 200, a whole reply padded with white
                space), "line" (a stream line without a line feed), "data"
                (stream data lines without the blank line that ends an event)

With --tls CERT KEY the server speaks https.

With --record FILE every request received is appended to FILE as one JSON
line: {"method": ..., "path": ..., "authorization": ..., "body": the body as
sent}.
"""

import argparse
import http.server
import json
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse

record_lock = threading.Lock()
gates_lock = threading.Lock()
gates = {}
GATE_WAIT = 60


def gate(name):
    with gates_lock:
        return gates.setdefault(name, threading.Event())


def chunk(delta, finish=None):
    return {
        "id": "chatcmpl-1",
        "object": "chat.completion.chunk",
        "model": "scripted",
        "choices": [{"index": 0, "delta": delta, "finish_reason": finish}],
    }


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def options(self):
        options = argparse.Namespace(**vars(self.server.options))
        for segment in self.path.split("/"):
            name, equals, value = segment.partition("=")
            if equals:
                value = urllib.parse.unquote(value)
                setattr(options, name.replace("-", "_"),
                        int(value) if name == "models-status" else value)
        return options

    def record(self, method, raw):
        if self.server.options.record:
            entry = {"method": method, "path": self.path,
                     "authorization": self.headers.get("Authorization"),
                     "body": raw.decode("utf-8", "replace")}
            with record_lock, open(self.server.options.record, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def wait_until_closed(self):
        """Waits until the client closes the connection (its request has
        been read whole, so anything readable is its end)."""
        deadline = time.monotonic() + GATE_WAIT
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.05)
            if readable:
                try:
                    if not self.connection.recv(1, socket.MSG_PEEK):
                        return
                except OSError:
                    return

    def do_GET(self):
        self.record("GET", b"")
        if self.path.rstrip("/").endswith("/models"):
            options = self.options()
            if options.models_status != 200 or options.models_body is not None:
                self.answer(options.models_status, options.models_body or "")
                return
            names = [n for n in options.models.split(",") if n]
            listing = {"object": "list", "data": [{"id": n, "object": "model"} for n in names]}
            self.answer(200, json.dumps(listing))
            return
        self.answer(404, json.dumps({"error": {"message": "no such path"}}))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        self.record("POST", raw)
        if not self.path.rstrip("/").endswith("/chat/completions"):
            self.answer(404, json.dumps({"error": {"message": "no such path"}}))
            return
        try:
            request = json.loads(raw)
            prompt = request["messages"][-1]["content"]
        except (ValueError, KeyError, IndexError, TypeError):
            self.answer(400, json.dumps({"error": {"message": "bad request"}}))
            return
        try:
            script = json.loads(prompt)
        except ValueError:
            script = None
        if not isinstance(script, dict):
            script = {}
        text = script.get("text", "echo: " + prompt)
        time.sleep(script.get("stall", 0))
        try:
            self.answer_script(request, script, text)
        finally:
            if "release" in script:
                self.wait_until_closed()
                gate(script["release"]).set()

    def answer_script(self, request, script, text):
        if "silent" in script:
            self.wait_until_closed()
            gate(script["silent"]).set()
            self.close_connection = True
            return
        if "wait_for" in script and not request.get("stream"):
            if not gate(script["wait_for"]).wait(GATE_WAIT):
                self.answer(500, json.dumps({"error": "the gate was never opened"}))
                return
        if "flood" in script:
            self.flood(script["flood"], int(script.get("megabytes", 1)))
        elif "status" in script:
            self.answer(script["status"], script.get("body", ""))
        elif request.get("stream"):
            self.stream(script, text)
        else:
            self.whole(script, text)

    def whole(self, script, text):
        body = json.dumps({
            "id": "chatcmpl-1",
            "object": "chat.completion",
            "model": "scripted",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                         "finish_reason": "stop"}],
        }).encode()
        if "drop_after" in script:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.close_connection = True
            return
        self.answer(200, body)

    def stream(self, script, text):
        if "repeat" in script:
            self.stream_repeated(script["repeat"], script.get("count", 1))
            return
        if "until" in script:
            self.stream_until(gate(script["until"]), script.get("delay", 0.05))
            return
        if "count" in script:
            pieces = ["w%d " % i for i in range(script["count"])]
        else:
            pieces = script.get("pieces", [text[i:i + 4] for i in range(0, len(text), 4)])
        self.begin_event_stream()
        delay = script.get("delay", 0)
        if script.get("burst"):
            self.send_stream_at_once(pieces, script.get("ending", "done"))
            return
        self.event(chunk({"role": "assistant"}))
        for i, piece in enumerate(pieces):
            if script.get("drop_after") == i:
                return
            if script.get("error_after") == i:
                self.fail(script)
                return
            if "wait_for" in script and i > 0:
                if not gate(script["wait_for"]).wait(GATE_WAIT):
                    self.fail({"error_message": "the gate was never opened"})
                    return
            elif delay and i > 0:
                time.sleep(delay)
            self.event(chunk({"content": piece}))
        if script.get("drop_after") == len(pieces):
            return
        if script.get("error_after") == len(pieces):
            self.fail(script)
            return
        ending = script.get("ending", "done")
        if ending in ("done", "finish"):
            self.event(chunk({}, "stop"))
        if ending == "done":
            self.send_chunk(b"data: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")

    def stream_until(self, opened, delay):
        self.begin_event_stream()
        i, after = 0, 3
        while after > 0:
            if opened.is_set():
                after -= 1
            self.event(chunk({"content": "w%d " % i}))
            i += 1
            time.sleep(delay)
        self.event(chunk({}, "stop"))
        self.send_chunk(b"data: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")

    def flood(self, kind, megabytes):
        block = 1 << 20
        if kind == "error-body":
            head, filler, tail, status = b'{"error":"big', b"x" * block, b"", 500
        elif kind == "padding":
            head, filler, tail, status = (
                b'{"choices":[{"message":{"content":"padded"}}]', b" " * block, b"}", 200)
        elif kind == "line":
            head, filler, tail, status = b"data: ", b"x" * block, b"", 200
        else:
            line = b"data: " + b"y" * 1017 + b"\n"
            head, filler, tail, status = b"", line * (block // len(line)), b"", 200
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(head) + len(filler) * megabytes + len(tail)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(head)
            for _ in range(megabytes):
                self.wfile.write(filler)
            self.wfile.write(tail)
        except OSError:
            pass  # the client stopped reading: what the test wants

    def fail(self, script):
        message = script.get("error_message", "scripted failure")
        if script.get("error_style", "event") == "line":
            self.send_chunk(b"error: " + json.dumps({"message": message}).encode() + b"\n\n")
            self.send_chunk(b"data: [DONE]\n\n")
        else:
            self.event({"error": {"message": message, "type": "server_error"}})
        self.wfile.write(b"0\r\n\r\n")

    def send_stream_at_once(self, pieces, ending):
        events = [chunk({"role": "assistant"})] + [chunk({"content": p}) for p in pieces]
        if ending in ("done", "finish"):
            events.append(chunk({}, "stop"))
        data = b"".join(b"data: " + json.dumps(e).encode() + b"\n\n" for e in events)
        if ending == "done":
            data += b"data: [DONE]\n\n"
        self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data))

    def begin_event_stream(self):
        """Headers of a chunked event stream, on a connection closed after it."""
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def stream_repeated(self, piece, count):
        self.begin_event_stream()
        event = b"data: " + json.dumps(chunk({"content": piece})).encode() + b"\n\n"
        batch = 1000
        data = event * batch
        framed = b"%x\r\n%s\r\n" % (len(data), data)
        try:
            for _ in range(count // batch):
                self.wfile.write(framed)
            if count % batch:
                self.send_chunk(event * (count % batch))
            self.event(chunk({}, "stop"))
            self.send_chunk(b"data: [DONE]\n\n")
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass

    def event(self, payload):
        self.send_chunk(b"data: " + json.dumps(payload).encode() + b"\n\n")

    def send_chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Room for thousands of connections arriving at once (the kernel caps
    # it at net.core.somaxconn).
    request_queue_size = 16384

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--models", default="scripted")
    parser.add_argument("--models-status", type=int, default=200)
    parser.add_argument("--models-body")
    parser.add_argument("--record")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    options = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.options = options
    if options.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*options.tls)
        # The handshake happens in the request thread, not in accept().
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
