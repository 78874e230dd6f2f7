#!/usr/bin/env python3
"""lexonaut against baselines measured in the same run, all against the
scripted server answering at once:

- overhead: 200 streamed requests of 200 pieces, one after another, through
  lexonaut, against the same requests from a client that only reads them;
- concurrency: 500 streamed requests of 100 pieces sent at once, against the
  same 500 one after another, with the service's peak memory and threads
  (the server writes each stream at once: with a write per piece its 500
  Python threads, not lexonaut, would set the pace);
- many: 10,000 whole requests in one write, with the service's peak memory
  and threads (goal: at most 32 threads and 64 MiB);
- endless stream: one stream of 8-byte pieces, deltas per second over the
  200,000 deltas (1.6 MB of text) from 10 MiB on against those from 10 KiB on
  (goal: within 20%), best of two streams;
- start: spawn to readiness line, against a process that only makes the
  same GET /models.

Usage: bench.py LEXONAUT BENCH_CLIENT SCRIPTED_SERVER"""

import json
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from service import ScriptedServer  # noqa: E402


def start_service(binary, url):
    env = dict(os.environ, LEXONAUT_MODEL_URL=url, LEXONAUT_MODEL="scripted")
    process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    ready = json.loads(process.stdout.readline())
    assert ready["available"], ready
    return process


def request(i, pieces, burst=False):
    script = {"count": pieces, "burst": True} if burst else {"count": pieces}
    return (json.dumps({"id": i, "stream": True, "user": json.dumps(script)}) + "\n").encode()


def expected_text(pieces):
    return "".join("w%d " % k for k in range(pieces))


def one_after_another(process, count, pieces, burst=False):
    """Sends each request when the one before has ended; checks that each
    got its delta lines and its done line. Reads in big chunks, so that the
    reading costs the host as little as it can."""
    out = process.stdout.fileno()
    begun = time.perf_counter()
    for i in range(count):
        process.stdin.write(request(i, pieces, burst))
        process.stdin.flush()
        received = bytearray()
        while b'"done"' not in received or not received.endswith(b"\n"):
            chunk = os.read(out, 1 << 16)
            assert chunk, "output ended"
            received += chunk
        assert received.count(b"\n") == pieces + 1, received[-200:]
    return time.perf_counter() - begun


def all_at_once(process, count, pieces, burst=False):
    begun = time.perf_counter()
    process.stdin.write(b"".join(request(i, pieces, burst) for i in range(count)))
    process.stdin.flush()
    texts = {i: [] for i in range(count)}
    ended = 0
    while ended < count:
        line = json.loads(process.stdout.readline())
        if "delta" in line:
            texts[line["id"]].append(line["delta"])
        else:
            assert line.get("done") is True, line
            ended += 1
    elapsed = time.perf_counter() - begun
    want = expected_text(pieces)
    assert all("".join(parts) == want for parts in texts.values()), "a sequence was wrong"
    return elapsed


def many_at_once(process, count):
    """Sends `count` whole requests in one write; checks each got its text."""
    process.stdin.write(b"".join(
        (json.dumps({"id": i, "user": "n%d" % i}) + "\n").encode() for i in range(count)))
    process.stdin.flush()
    seen = set()
    while len(seen) < count:
        line = json.loads(process.stdout.readline())
        assert line.get("text") == "echo: n%d" % line["id"], line
        seen.add(line["id"])


def stream_rates(process, windows, window_deltas, piece_bytes):
    """One endless-looking stream; returns the deltas per second in a window
    of `window_deltas` deltas starting at each text size in `windows`."""
    total = max(windows) // piece_bytes + window_deltas + 1
    piece = "x" * (piece_bytes - 1) + " "
    process.stdin.write((json.dumps({"id": 1, "stream": True, "user": json.dumps(
        {"repeat": piece, "count": total})}) + "\n").encode())
    process.stdin.flush()
    out = process.stdout.fileno()
    starts = [size // piece_bytes for size in windows]
    begun, rates, lines, tail = {}, {}, 0, b""
    while len(rates) < len(windows):
        chunk = os.read(out, 1 << 20)
        assert chunk, "output ended"
        tail = chunk[-64:] if len(chunk) >= 64 else (tail + chunk)[-64:]
        lines += chunk.count(b"\n")
        now = time.perf_counter()
        for start, size in zip(starts, windows):
            if size not in begun and lines >= start:
                begun[size] = (now, lines)
            elif size in begun and size not in rates and lines >= start + window_deltas:
                t, n = begun[size]
                rates[size] = (lines - n) / (now - t)
    # The rest of the stream up to its done line, which may already have come
    # with the window's last read (the descriptor is read past the buffered
    # reader, so readline would then wait for ever).
    ended = tail.endswith(b"\n")
    last = tail.rstrip(b"\n").rsplit(b"\n", 1)[-1] if ended else b""
    pending = b"" if ended else tail.rsplit(b"\n", 1)[-1]
    while b'"done"' not in last:
        last, pending = pending + process.stdout.readline(), b""
    return [rates[size] for size in windows]


class Sampler:
    """Peak thread count of a process, sampled from /proc."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, 0, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, status(self.pid, "Threads"))
            time.sleep(0.002)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def stop(process):
    process.stdin.close()
    process.wait()
    process.stdout.close()


def main():
    binary, client, server_script = sys.argv[1:4]
    server = ScriptedServer(server_script)
    url = server.url()
    try:
        # Overhead, best of two rounds each, interleaved.
        client_times, service_times = [], []
        for _ in range(2):
            begun = time.perf_counter()
            subprocess.run([client, "stream", url, "200", "200"], check=True)
            client_times.append(time.perf_counter() - begun)
            process = start_service(binary, url)
            service_times.append(one_after_another(process, 200, 200))
            stop(process)
        c, s = min(client_times), min(service_times)
        print("overhead: 200 streams x 200 pieces: lexonaut %.2f s, plain client %.2f s, "
              "ratio %.2f (goal <= 1.15)" % (s, c, s / c))

        # Best of two rounds each, interleaved: the machine is shared.
        sequentials, concurrents, threads, peak_kib = [], [], 0, 0
        for _ in range(2):
            process = start_service(binary, url)
            sequentials.append(one_after_another(process, 500, 100, burst=True))
            sampler = Sampler(process.pid)
            concurrents.append(all_at_once(process, 500, 100, burst=True))
            threads = max(threads, sampler.stop())
            peak_kib = max(peak_kib, status(process.pid, "VmHWM"))
            stop(process)
        sequential, concurrent = min(sequentials), min(concurrents)
        print("concurrency: 500 streams x 100 pieces at once %.2f s, one after another %.2f s, "
              "ratio %.2f (goal <= 1.00); all 500 sequences complete and correct" % (
                  concurrent, sequential, concurrent / sequential))
        print("concurrency: lexonaut peak memory %.1f MiB, peak threads %d" % (
            peak_kib / 1024, threads))

        process = start_service(binary, url)
        sampler = Sampler(process.pid)
        begun = time.perf_counter()
        many_at_once(process, 10000)
        elapsed = time.perf_counter() - begun
        threads = sampler.stop()
        peak_kib = status(process.pid, "VmHWM")
        stop(process)
        print("many: 10000 whole requests in one write in %.2f s: peak threads %d (goal <= 32), "
              "peak memory %.1f MiB (goal <= 64)" % (elapsed, threads, peak_kib / 1024))

        small = large = 0.0
        for _ in range(2):
            process = start_service(binary, url)
            rates = stream_rates(process, [10 * 1024, 10 * 1024 * 1024], 200000, 8)
            stop(process)
            small, large = max(small, rates[0]), max(large, rates[1])
        print("endless stream: %.0f deltas/s at 10 KiB of text, %.0f at 10 MiB, ratio %.2f "
              "(goal >= 0.80)" % (small, large, large / small))

        starts, probes = [], []
        for _ in range(15):
            begun = time.perf_counter()
            subprocess.run([client, "models", url], check=True)
            probes.append(time.perf_counter() - begun)
            begun = time.perf_counter()
            process = start_service(binary, url)
            starts.append(time.perf_counter() - begun)
            stop(process)
        s, p = statistics.median(starts), statistics.median(probes)
        print("start: to readiness line %.1f ms, GET /models alone %.1f ms, ratio %.2f" % (
            s * 1000, p * 1000, s / p))
    finally:
        server.close()


if __name__ == "__main__":
    main()
