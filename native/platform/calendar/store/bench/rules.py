#!/usr/bin/env python3
"""Lookups of series whose rules have absurd numbers of occurrences, each
against the same lookup of an ordinary weekly meeting (the baseline), in the
same run.

    rules.py BUILD_DIR

Figures: wall and CPU time of datewise --events (the least of
CALENDAR_BENCH_RUNS runs, default 5, with a warm index) and its peak memory.
- twenty series FREQ=SECONDLY over a one-day and a four-year window: bounded
  by the per-series limit, not by the millions of occurrences in the window;
- FREQ=HOURLY;COUNT=2000000 from 1900 over a day in 1901 and a day in 2126:
  the occurrences before the window are counted, not stepped, so the far
  window should cost about what the near one does (ratio about 1).
"""
import calendar
import os
import subprocess
import sys
import tempfile
import time



def ics(*events):
    body = "".join("BEGIN:VEVENT\r\n" + "".join(line + "\r\n" for line in e) + "END:VEVENT\r\n"
                   for e in events)
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n" + body + "END:VCALENDAR\r\n"


FILES = {
    "weekly": ics(["UID:w", "DTSTART:20250106T100000Z", "DURATION:PT30M", "RRULE:FREQ=WEEKLY",
                   "SUMMARY:Weekly"]),
    "secondly": ics(*(["UID:s%d" % i, "DTSTART:20250101T0900%02dZ" % i, "DURATION:PT30M",
                       "RRULE:FREQ=SECONDLY", "SUMMARY:S%d" % i] for i in range(20))),
    "hourly": ics(["UID:h", "DTSTART:19000101T000000Z", "DTEND:19000101T000100Z",
                   "RRULE:FREQ=HOURLY;COUNT=2000000", "SUMMARY:Hourly"]),
}


def ms(*date):
    return calendar.timegm(date + (0, 0, 0)) * 1000


DAY = 86400 * 1000
WINDOWS = {
    "2026-01-01": (ms(2026, 1, 1), ms(2026, 1, 1) + DAY),
    "2026 to 2030": (ms(2026, 1, 1), ms(2030, 1, 1)),
    "1901-01-01": (ms(1901, 1, 1), ms(1901, 1, 1) + DAY),
    "2126-01-01": (ms(2126, 1, 1), ms(2126, 1, 1) + DAY),
}
CASES = [("secondly", "2026-01-01"), ("secondly", "2026 to 2030"),
         ("hourly", "1901-01-01"), ("hourly", "2126-01-01")]


def make_store(root, name):
    store = os.path.join(root, name)
    os.makedirs(os.path.join(store, "calendars", "c"))
    with open(os.path.join(store, "access"), "w") as f:
        f.write("granted\n")
    with open(os.path.join(store, "calendars", "c", name + ".ics"), "w", newline="") as f:
        f.write(FILES[name])
    return store


def measure(argv, env):
    """(wall s, cpu s, peak KB, events listed) of one run. The answer is
    counted as it streams by and never kept: a child forked from a large
    parent would count the parent's memory as its own."""
    marker = b'{"allDay"'  # each event's first key
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    listed, tail = 0, b""
    while True:
        chunk = proc.stdout.read(1 << 20)
        if not chunk:
            break
        text = tail + chunk
        listed += text.count(marker)
        tail = text[-(len(marker) - 1):]
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s exited %d" % (argv, os.waitstatus_to_exitcode(status)))
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, listed


def lookup(datewise, store, window, runs):
    """The fastest of `runs` lookups (a warm index), with the least CPU time
    and the largest peak memory of them all."""
    env = dict(os.environ, TZ="UTC", DATEWISE_STORE=store, XDG_CACHE_HOME=store + "-cache")
    argv = [datewise, "--events", "--from-ms=%d" % window[0], "--to-ms=%d" % window[1]]
    measure(argv, env)  # builds the index
    results = [measure(argv, env) for _ in range(runs)]
    return (min(r[0] for r in results), min(r[1] for r in results),
            max(r[2] for r in results), results[0][3])


def main():
    build = os.path.abspath(sys.argv[1])
    datewise = os.path.join(build, "native/datewise/datewise")
    runs = int(os.environ.get("CALENDAR_BENCH_RUNS", "5"))
    with tempfile.TemporaryDirectory() as root:
        stores = {name: make_store(root, name) for name in FILES}
        print("rules with absurd numbers of occurrences against a weekly meeting over the same "
              "window; fastest of %d runs" % runs)
        print("%-9s %-13s %8s %8s %8s %7s %8s %7s %7s" %
              ("series", "window", "listed", "wall s", "cpu s", "cpu x", "peak MB", "base MB",
               "mem x"))
        figures = {}
        for name, label in CASES:
            window = WINDOWS[label]
            wall, cpu, rss, listed = lookup(datewise, stores[name], window, runs)
            _, base_cpu, base_rss, _ = lookup(datewise, stores["weekly"], window, runs)
            figures[(name, label)] = (cpu, rss)
            print("%-9s %-13s %8d %8.3f %8.3f %7.2f %8.1f %7.1f %7.2f" %
                  (name, label, listed, wall, cpu, cpu / base_cpu, rss / 1024, base_rss / 1024,
                   rss / base_rss), flush=True)
        near, far = figures[("hourly", "1901-01-01")], figures[("hourly", "2126-01-01")]
        print("two million hours, a day in 2126 against a day in 1901: cpu %.2f, memory %.2f "
              "(goal: about 1)" % (far[0] / near[0], far[1] / near[1]))


if __name__ == "__main__":
    main()
