#!/usr/bin/env python3
"""The KDE source against Akonadi with 10,000 events (see run.sh).

Akonadi runs as the end-to-end test runs it (a private session bus, the
SQLite backend, offscreen Qt). The events come in through an iCalendar
resource on an http URL served from 127.0.0.1, so that datewise reads them
through the plugin, not as the resource's file.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import kde_e2e  # noqa: E402
from kde_e2e import desktop_e2e, write  # noqa: E402

EVENTS = 10000
RUNS = 9
# A week in the middle of the two years the events cover.
START = 1735689600  # 2025-01-01
WEEK = (START + 52 * 7 * 86400, START + 53 * 7 * 86400)


def events_text():
    body = []
    for i in range(EVENTS):
        at = START + i * (2 * 365 * 86400 // EVENTS)
        stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(at))
        end = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(at + 1800))
        body.append("BEGIN:VEVENT\r\nDTSTAMP:20250101T000000Z\r\nUID:ev-%05d\r\nDTSTART:%s\r\n"
                    "DTEND:%s\r\nSUMMARY:Meeting %d\r\nEND:VEVENT\r\n" % (i, stamp, end, i))
    return body


def lookup(datewise, env, store):
    args = ["--events", "--from-ms=%d" % (WEEK[0] * 1000), "--to-ms=%d" % (WEEK[1] * 1000)]
    began = time.monotonic()
    proc = subprocess.run([datewise] + args, capture_output=True, text=True,
                          env=dict(env, DATEWISE_STORE=store), timeout=300)
    elapsed = time.monotonic() - began
    if proc.returncode != 0 or proc.stderr:
        raise SystemExit("datewise failed: %d %r" % (proc.returncode, proc.stderr))
    return elapsed, json.loads(proc.stdout)["events"]


def store(root, name, sources, link=None):
    path = os.path.join(root, "store-" + name)
    os.makedirs(os.path.join(path, "calendars"), exist_ok=True)
    write(os.path.join(path, "access"), "granted\n")
    write(os.path.join(path, "sources"), sources)
    if link and not os.path.lexists(os.path.join(path, "calendars", "vdir")):
        os.symlink(link, os.path.join(path, "calendars", "vdir"))
    return path


def median(f, runs=RUNS):
    return statistics.median(f() for _ in range(runs))


def timed(command, env):
    began = time.monotonic()
    out = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    return time.monotonic() - began, out.stdout.strip()


def inside(paths, root):
    env = dict(os.environ)
    server = desktop_e2e.serve(os.path.join(root, "served"))
    try:
        write(os.path.join(env["XDG_CONFIG_HOME"], "akonadi", "akonadiserverrc"),
              "[%General]\nDriver=QSQLITE3\n")
        kde_e2e.akonadictl(env, "start")
        if not kde_e2e.wait_for("Akonadi", lambda: kde_e2e.agent_manager(env, "agentTypes")):
            return
        url = "http://127.0.0.1:%d/big.ics" % server.server_address[1]
        began = time.monotonic()
        kde_e2e.create_resource(env, "akonadi_ical_resource", url, "Big")
        floor = paths["floor"]
        if not kde_e2e.wait_for("10,000 items in Akonadi", lambda: timed(
                [floor], env)[1] == str(EVENTS), seconds=600):
            return
        print("filled Akonadi in %.1f s" % (time.monotonic() - began), flush=True)
        vdir = store(root, "vdir", "links\n", os.path.join(root, "vdir"))
        builds = [("this build", paths["datewise"])]
        if paths.get("baseline"):
            builds.append(("baseline", paths["baseline"]))
        # A store each: builds of other index formats would take turns
        # rebuilding one index.
        stores = {label: store(root, "kde-%d" % n, "kde\n") for n, (label, _) in enumerate(builds)}
        # Akonadi settles after the fill (its resource and indexing agents);
        # then each figure is taken in turn with the others, round by round,
        # so that all of them see the same machine.
        time.sleep(5)
        lookup(paths["datewise"], env, vdir)
        rounds = {"ids and revisions (floor)": lambda: timed([floor], env)[0],
                  "vdir, index": lambda: lookup(paths["datewise"], env, vdir)[0]}
        figures, counts = {}, set()
        for label, datewise in builds:
            kde = stores[label]
            first, events = lookup(datewise, env, kde)
            counts.add(len(events))
            figures["%s: first lookup" % label] = [first]
            rounds["%s: unchanged" % label] = (lambda d, k: lambda: lookup(d, env, k)[0])(datewise,
                                                                                       kde)
        samples = {name: [] for name in rounds}
        for _ in range(RUNS):
            for name, f in rounds.items():
                samples[name].append(f())
        figures.update(samples)
        for label, datewise in builds:
            changes = []
            for n in range(5):
                timed([floor, "modify", "Changed %s %d" % (label, n)], env)
                # The resource writes the change back: a lookup waits for
                # nothing of it, but it would share the machine with it.
                time.sleep(2)
                changes.append(lookup(datewise, env, stores[label])[0])
            figures["%s: after one event changed" % label] = changes
        figures = {name: statistics.median(s) for name, s in figures.items()}
        floor_s = figures["ids and revisions (floor)"]
        print("events in the week: %s" % sorted(counts))
        for name, seconds in figures.items():
            print("%-40s %8.1f ms  %5.2fx the floor" % (name, 1000 * seconds, seconds / floor_s))
    finally:
        server.shutdown()
        kde_e2e.akonadictl(env, "stop")
        desktop_e2e.stop_services(env, "org.freedesktop.Akonadi")
        desktop_e2e.stop_services(env, "org.kde.")


def main():
    if sys.argv[1] == "inside":
        inside(json.loads(sys.argv[2]), sys.argv[3])
        return 0
    build = os.path.abspath(sys.argv[1])
    paths = {"datewise": os.path.join(build, "native", "datewise", "datewise"),
             "floor": os.path.join(build, "native", "platform", "calendar", "kde",
                                   "calendar_kde_floor_bench")}
    if len(sys.argv) > 2:
        paths["baseline"] = os.path.abspath(sys.argv[2])
    if not os.path.exists(paths["floor"]) or not shutil.which("akonadictl"):
        print("skipped: no Akonadi or no floor program (scripts/install-deps.sh, a build "
              "with the KDE libraries)")
        return 0
    root = tempfile.mkdtemp(prefix="kde-bench-")
    try:
        body = events_text()
        write(os.path.join(root, "served", "big.ics"),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n" + "".join(body) +
              "END:VCALENDAR\r\n")
        for i, event in enumerate(body):
            write(os.path.join(root, "vdir", "ev-%05d.ics" % i),
                  "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n" + event +
                  "END:VCALENDAR\r\n")
        env = kde_e2e.private_env(root)
        subprocess.run(["dbus-run-session", "--", sys.executable, __file__, "inside",
                        json.dumps(paths), root], env=env, timeout=1800, stderr=subprocess.DEVNULL)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
