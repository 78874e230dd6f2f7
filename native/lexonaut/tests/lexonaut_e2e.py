#!/usr/bin/env python3
"""End-to-end tests of lexonaut: the built program on pipes, against the
scripted model server. Usage: lexonaut_e2e.py LEXONAUT SCRIPTED_SERVER [GROUP]"""

import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from service import RecordingProxy, ScriptedServer, Service, collect, script, unused_port

BINARY = SERVER = None
UNAVAILABLE_TEXT = "on-device model unavailable"


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ScriptedServer(SERVER, "--models=scripted,other")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def start(self, url=None, model=None, ready=True):
        service = Service(BINARY, url or self.server.url(), model)
        self.addCleanup(service.kill)
        if ready:
            self.assertEqual(service.line(), {"ready": True, "available": True})
        return service

    def bodies_since(self, start):
        return [json.loads(r["body"]) for r in self.server.requests()[start:]]


class Readiness(Base):
    def test_readiness_line_in_each_availability_case(self):
        cases = [
            (self.server.url(), None, {"ready": True, "available": True}),
            (self.server.url(), "other", {"ready": True, "available": True}),
            (self.server.url(), "missing", "model not ready (still downloading)"),
            (self.server.url("models-status=503/"), None, "model not ready (still downloading)"),
            (self.server.url("models=/"), None, "model not ready (still downloading)"),
            (self.server.url("models-body=%3Chtml%3E/"), None, "model unavailable"),
            ("http://127.0.0.1:%d/v1" % unused_port(), None, "Apple Intelligence not enabled"),
            ("ftp://127.0.0.1/v1", None, "device not eligible"),
        ]
        # All at once: each start takes a while under the sanitizers.
        services = [self.start(url, model, ready=False) for url, model, _ in cases]
        for service, (url, model, expected) in zip(services, cases):
            with self.subTest(url=url, model=model):
                if isinstance(expected, str):
                    expected = {"ready": True, "available": False, "reason": expected}
                self.assertEqual(service.line(), expected)
                self.assertEqual(service.end_input(), 0)

    def test_request_is_attempted_when_no_server_answers(self):
        service = self.start("http://127.0.0.1:%d/v1" % unused_port(), "m", ready=False)
        self.assertEqual(service.line()["available"], False)
        service.send({"id": 1, "user": "hi"})
        line = service.line()
        self.assertEqual(set(line), {"id", "error"})
        self.assertIn("127.0.0.1", line["error"])


class Requests(Base):
    def test_fields_defaults_and_dropped_requests(self):
        start = len(self.server.requests())
        service = self.start()
        requests = [
            {"user": "no id"},
            {"id": "7", "user": "string id"},
            {"id": 1.5, "user": "fractional id"},
            {"id": 1, "user": "hi"},
            {"id": 2, "user": "two", "stream": "true"},
            {"id": 3, "user": "three", "maxTokens": "5"},
            {"id": 4, "user": "four", "temperature": 1},
            {"id": 5, "system": "", "user": "five"},
            {"id": 6, "system": "terse", "user": "six", "maxTokens": 7, "temperature": 0.5},
            {"id": 7},
            {"id": -9223372036854775808, "user": "min"},
        ]
        for request in requests:
            service.send(request)
        by_id, _ = collect(service, 8)
        self.assertTrue(service.quiet(0.3), "a dropped request was answered")
        self.assertEqual(by_id, {
            1: [{"id": 1, "text": "echo: hi"}],
            2: [{"id": 2, "text": "echo: two"}],
            3: [{"id": 3, "text": "echo: three"}],
            4: [{"id": 4, "text": "echo: four"}],
            5: [{"id": 5, "text": "echo: five"}],
            6: [{"id": 6, "text": "echo: six"}],
            7: [{"id": 7, "text": "echo: "}],
            -9223372036854775808: [{"id": -9223372036854775808, "text": "echo: min"}],
        })
        bodies = {b["messages"][-1]["content"]: b for b in self.bodies_since(start)}
        self.assertEqual(len(bodies), 8)
        for body in bodies.values():
            self.assertEqual(body["model"], "scripted")
            self.assertIs(body["stream"], False)
        self.assertNotIn("max_tokens", bodies["three"])
        self.assertNotIn("temperature", bodies["three"])
        self.assertEqual(bodies["four"]["temperature"], 1.0)
        self.assertEqual(bodies["five"]["messages"], [{"role": "user", "content": "five"}])
        self.assertEqual(bodies["six"]["messages"][0], {"role": "system", "content": "terse"})
        self.assertEqual((bodies["six"]["max_tokens"], bodies["six"]["temperature"]), (7, 0.5))
        self.assertEqual(service.end_input(), 0)

    def test_error_replies_carry_the_servers_message(self):
        service = self.start()
        body = json.dumps({"error": "model 'x' not found"})
        service.send({"id": 1, "user": script(status=404, body=body)})
        service.send({"id": 2, "user": script(status=404, body=body), "stream": True})
        by_id, _ = collect(service, 2)
        for i in (1, 2):
            self.assertEqual(by_id[i], [{"id": i, "error": "HTTP 404: model 'x' not found"}])

    def test_invalid_lines_are_skipped_and_split_lines_joined(self):
        service = self.start()
        service.send(b'not json\n[1,2]\n\n   \n{"id":1,\n"x"\n"user":"a"}\n')
        for byte in json.dumps({"id": 2, "user": "split / over chunks"}).encode() + b"\n":
            service.send(bytes([byte]))
            time.sleep(0.001)
        self.assertEqual(service.line(), {"id": 2, "text": "echo: split / over chunks"})
        self.assertTrue(service.quiet(0.3))

    def test_output_is_compact_with_escaped_solidus(self):
        service = self.start()
        service.send({"id": 3, "user": "a/b"})
        raw = service.lines.get(timeout=20)
        self.assertIn(raw, (b'{"id":3,"text":"echo: a\\/b"}\n', b'{"text":"echo: a\\/b","id":3}\n'))


class Streaming(Base):
    def stream(self, service, i, **fields):
        service.send({"id": i, "user": script(**fields), "stream": True})

    def test_stream_sequences(self):
        cases = [
            ({"pieces": ["Hel", "lo", " world"]}, ["Hel", "lo", " world"], {"done": True}),
            ({"pieces": ["cafe", "\u0301 ", "\U0001F469", "\u200d\U0001F467", "\U0001F44D",
                         "\U0001F3FD", "\U0001F1E9", "\U0001F1EA"]},
             ["cafe", "\u0301 ", "\U0001F469", "\u200d\U0001F467", "\U0001F44D", "\U0001F3FD",
              "\U0001F1E9", "\U0001F1EA"], {"done": True}),
            ({"pieces": []}, [], {"done": True}),
            ({"pieces": ["a", "b", "c"], "error_after": 2, "error_message": "out of memory"},
             ["a", "b"], {"error": "out of memory"}),
            ({"pieces": ["a", "b", "c"], "error_after": 2, "error_style": "line",
              "error_message": "context full"}, ["a", "b"], {"error": "context full"}),
            ({"pieces": ["a", "b"], "ending": "finish"}, ["a", "b"], {"done": True}),
        ]
        service = self.start()
        for i, (fields, _, _) in enumerate(cases):
            self.stream(service, i, **fields)
        by_id, _ = collect(service, len(cases))
        for i, (fields, deltas, last) in enumerate(cases):
            with self.subTest(fields=fields):
                lines = by_id[i]
                self.assertEqual([l.get("delta") for l in lines[:-1]], deltas)
                self.assertEqual(lines[-1], dict(last, id=i))

    def test_dropped_stream_ends_with_an_error(self):
        service = self.start()
        self.stream(service, 1, pieces=["a", "b", "c"], drop_after=2)
        by_id, _ = collect(service, 1)
        self.assertEqual([l.get("delta") for l in by_id[1][:-1]], ["a", "b"])
        self.assertEqual(set(by_id[1][-1]), {"id", "error"})

    def test_requests_in_flight_interleave(self):
        service = self.start()
        self.stream(service, 1, count=5, delay=0.15)
        self.stream(service, 2, count=5, delay=0.15)
        by_id, order = collect(service, 2)
        for i in (1, 2):
            self.assertEqual("".join(l.get("delta", "") for l in by_id[i]),
                             "w0 w1 w2 w3 w4 ")
        self.assertNotEqual(order, sorted(order), "the two streams ran one after the other")

    def test_long_generation_does_not_hold_up_later_requests(self):
        # The server holds the first answer until the second request has
        # reached it: served one at a time, the first ends first.
        service = self.start()
        service.send({"id": 1, "user": script(text="slow", wait_for="later-request")})
        service.send({"id": 2, "user": script(text="quick", release="later-request")})
        self.assertEqual(service.line(timeout=90), {"id": 2, "text": "quick"})
        self.assertEqual(service.line(), {"id": 1, "text": "slow"})


class Lifetime(Base):
    def test_end_of_input_while_a_request_runs_exits_at_once(self):
        # The rest of the stream is held until the test releases it: a
        # process that finished its requests before exiting would print it.
        service = self.start()
        service.send({"id": 1, "user": script(pieces=["a", "b"], wait_for="after-exit"),
                      "stream": True})
        self.assertEqual(service.line(), {"id": 1, "delta": "a"})
        self.assertEqual(service.end_input(timeout=90), 0)
        self.assertIsNone(service.line(), "output after the end of input")
        self.release("after-exit")

    def release(self, gate):
        helper = self.start()
        helper.send({"id": 0, "user": script(text="released", release=gate)})
        self.assertEqual(helper.line(), {"id": 0, "text": "released"})

    def test_closed_output_ends_the_process_by_sigpipe(self):
        service = Service(BINARY, self.server.url(), read_output=False)
        self.addCleanup(service.kill)
        self.assertEqual(json.loads(service.process.stdout.readline())["available"], True)
        service.process.stdout.close()
        service.send({"id": 1, "user": "hi"})
        self.assertEqual(service.process.wait(timeout=20), -signal.SIGPIPE)


class Faults(Base):
    """What a hostile host and a faulty model server do."""

    def test_end_of_input_during_https_handshakes_exits_with_0(self):
        if shutil.which("openssl") is None:
            self.skipTest("openssl is not installed: no certificate for an https server")
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        server = ScriptedServer(SERVER, "--models=scripted", tls=(cert, key))
        self.addCleanup(server.close)
        burst = b"".join(
            (json.dumps({"id": i, "user": "hi", "stream": i % 2 == 0}) + "\n").encode()
            for i in range(300))
        for round_ in range(30):
            with self.subTest(round=round_):
                service = Service(BINARY, server.url(), env={"LEXONAUT_CA_FILE": cert})
                self.addCleanup(service.kill)
                self.assertEqual(service.line(), {"ready": True, "available": True})
                service.send(burst)
                self.assertEqual(service.end_input(), 0)

    def test_bodies_cost_what_the_reply_needs(self):
        megabytes = 256
        cases = [
            ("error-body", False, {"error": "HTTP 500: "}),
            ("error-body", True, {"error": "HTTP 500: "}),
            ("padding", False, {"error": "the reply is longer than 16 MiB"}),
            ("line", True, {"error": "a stream event is longer than 16 MiB"}),
            ("data", True, {"error": "a stream event is longer than 16 MiB"}),
        ]
        for kind, stream, expected in cases:
            with self.subTest(kind=kind, stream=stream):
                service = self.start()
                service.send({"id": 1, "stream": stream,
                              "user": script(flood=kind, megabytes=megabytes)})
                line = service.line(timeout=60)
                (key, start), = expected.items()
                self.assertEqual(set(line), {"id", key})
                self.assertTrue(line[key].startswith(start), line[key])
                self.assertLess(len(line[key]), 300)
                peak = service.peak_memory_mib()
                # ThreadSanitizer's shadow memory multiplies what the process
                # touches; holding the whole body would still cost gigabytes.
                limit = megabytes if service.uses_library("libtsan") else megabytes / 2
                self.assertLess(peak, limit, "peak %.0f MiB for %d MiB sent" % (peak, megabytes))
                self.assertEqual(service.end_input(), 0)

    def test_password_of_the_url_never_reaches_the_host(self):
        port = unused_port()
        for url in ("http://user:s3cret@/v1", "http://user:s3cret@127.0.0.1:%d/v1" % port,
                    "ftp://user:s3cret@127.0.0.1/v1", "user:s3cret@127.0.0.1"):
            with self.subTest(url=url):
                service = Service(BINARY, url, read_output=False)
                self.addCleanup(service.kill)
                service.send({"id": 1, "user": "hi"})
                service.send({"id": 2, "user": "hi", "stream": True})
                service.process.stdin.close()
                output = service.process.stdout.read()
                self.assertEqual(service.process.wait(timeout=20), 0)
                self.assertNotIn(b"s3cret", output)
                self.assertIn(b"user", url.encode())

    def test_silent_server_fails_the_request_and_a_steady_one_is_never_cut(self):
        # Request 1 gets nothing until lexonaut gives up on it; request 3
        # streams a piece every 50 ms until then and a little after, so it
        # lasts longer than the limit in all and must still end normally.
        service = self.start_with({"LEXONAUT_IDLE_TIMEOUT": "1"})
        service.send({"id": 1, "user": script(silent="first-cut")})
        service.send({"id": 2, "user": script(pieces=["a", "b"], wait_for="never"),
                      "stream": True})
        service.send({"id": 3, "user": script(until="first-cut", delay=0.05), "stream": True})
        by_id, order = collect(service, 3, timeout=60)
        self.assertEqual(by_id[3][-1], {"id": 3, "done": True})
        self.assertLess(order.index(1), len(order) - 1 - order[::-1].index(3),
                        "the steady stream ended before the silent request was cut")
        self.assertIn("the server sent nothing for 1 seconds", by_id[1][-1]["error"])
        self.assertEqual([l.get("delta") for l in by_id[2][:-1]], ["a"])
        self.assertIn("sent nothing", by_id[2][-1]["error"])

        unlimited = self.start_with({"LEXONAUT_IDLE_TIMEOUT": "0"})
        unlimited.send({"id": 4, "user": script(text="late", stall=2.5)})
        self.assertEqual(unlimited.line(), {"id": 4, "text": "late"})

    def test_many_requests_in_flight_with_few_descriptors(self):
        for limit, count in ((256, 1000), (64, 300)):
            with self.subTest(limit=limit):
                def few_descriptors(limit=limit):
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

                service = Service(BINARY, self.server.url(), preexec_fn=few_descriptors)
                self.addCleanup(service.kill)
                self.assertEqual(service.line(), {"ready": True, "available": True})
                service.send(b"".join((json.dumps({"id": i, "user": "n%d" % i}) + "\n").encode()
                                      for i in range(count)))
                by_id, _ = collect(service, count, timeout=120)
                self.assertEqual(by_id,
                                 {i: [{"id": i, "text": "echo: n%d" % i}] for i in range(count)})
                self.assertEqual(service.end_input(), 0)

    def test_settings_that_cannot_be_used_are_refused(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        fifo = os.path.join(directory, "ca.pem")
        os.mkfifo(fifo)
        # An https server that takes connections and says nothing: its
        # handshake is where the certificates would be read.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        https = "https://127.0.0.1:%d/v1" % listener.getsockname()[1]
        idle = 'LEXONAUT_IDLE_TIMEOUT is not a number of seconds from 0 to 1000000000: "%s"'
        cases = [(self.server.url(), {"LEXONAUT_IDLE_TIMEOUT": value}, idle % value)
                 for value in ("2s", "-1", "abc", "inf", "1e10", "0x10")]
        cases.append((https, {"LEXONAUT_CA_FILE": fifo},
                      "the certificate file %s is not a regular file" % fifo))
        before = len(self.server.requests(None))
        services = [Service(BINARY, url, env=env) for url, env, _ in cases]
        for service, (url, env, expected) in zip(services, cases):
            self.addCleanup(service.kill)
            with self.subTest(env=env):
                self.assertEqual(service.line(), {"ready": True, "available": False,
                                                  "reason": "device not eligible"})
                service.send({"id": 1, "user": "hi"})
                self.assertEqual(service.line(), {"id": 1, "error": expected})
                self.assertEqual(service.end_input(), 0)
        self.assertEqual(len(self.server.requests(None)), before, "a server was asked")

    def start_with(self, env):
        service = Service(BINARY, self.server.url(), env=env)
        self.addCleanup(service.kill)
        self.assertEqual(service.line(), {"ready": True, "available": True})
        return service


class Confidentiality(Base):
    """Nothing meant for a server on this machine passes through a proxy."""

    def setUp(self):
        self.proxy = RecordingProxy()
        self.addCleanup(self.proxy.close)

    def test_servers_on_this_machine_are_never_proxied(self):
        env = dict(self.proxy.environment(), LEXONAUT_API_KEY="sekret")
        port = self.server.port
        for url in ("http://127.0.0.1:%d/v1" % port, "http://localhost:%d/v1" % port, None):
            with self.subTest(url=url):
                service = Service(BINARY, url, env=env)
                self.addCleanup(service.kill)
                ready = service.line()
                if url is None:
                    # The local servers are looked for again with the request.
                    service.send({"id": 3, "user": "hi"})
                    collect(service, 1)
                else:
                    self.assertEqual(ready, {"ready": True, "available": True})
                    service.send({"id": 1, "system": "confidential", "user": "hi"})
                    service.send({"id": 2, "user": "hi", "stream": True})
                    by_id, _ = collect(service, 2)
                    self.assertEqual(by_id[1], [{"id": 1, "text": "echo: hi"}])
                    self.assertEqual(by_id[2][-1], {"id": 2, "done": True})
                self.assertEqual(service.end_input(), 0)
        self.assertEqual(self.proxy.requests(), [])

    def test_a_server_elsewhere_keeps_the_users_proxy(self):
        env = dict(self.proxy.environment(), LEXONAUT_API_KEY="sekret")
        # A documentation address: only the proxy can answer for it.
        service = Service(BINARY, "http://192.0.2.1:8080/v1", env=env)
        self.addCleanup(service.kill)
        self.assertEqual(service.line(), {"ready": True, "available": True})
        service.send({"id": 1, "user": "hi"})
        self.assertEqual(service.line(), {"id": 1, "text": "proxied"})
        self.assertEqual(service.end_input(), 0)
        self.assertEqual(
            [(r["method"], r["target"], r["authorization"]) for r in self.proxy.requests()],
            [("GET", "http://192.0.2.1:8080/v1/models", "Bearer sekret"),
             ("POST", "http://192.0.2.1:8080/v1/chat/completions", "Bearer sekret")])


if __name__ == "__main__":
    BINARY, SERVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
