#!/usr/bin/env python3
"""One week from the desktop calendar service, read as the store reads it,
against the floor of that source: the service's own client expanding the same
week into occurrences (InstanceFloorBench.c), each in a process of its own. Then
datewise itself: the week from the service (a store whose sources file says
`desktop`), against the same events in a vdir read through the index.

    bench.py BUILD_DIR

Each size gets a private HOME under BUILD_DIR/calendar-desktop-bench, where
the service keeps the calendar between runs, and a session bus of its own
with the service's registry and calendar factory. A client holds the
calendar open meanwhile, as a desktop session's calendar clients do, so that
runs measure a warm service. The events are those of the calendar store's
benchmark (../../store/bench/gen_store.py), imported through the client library.
Environment: CALENDAR_DESKTOP_BENCH_SIZES (default "1000 10000"),
CALENDAR_DESKTOP_BENCH_RUNS (default 5; the fastest run counts).
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ZONE = "Europe/Berlin"
WEEK = (1748815200, 1749420000)  # Monday 2 to Monday 9 June 2025, Berlin time
UID = "bench-calendar"


def tools(build):
    desktop = os.path.join(build, "native/platform/calendar/desktop")
    return {"bench": os.path.join(desktop, "calendar_desktop_bench"),
            "floor": os.path.join(desktop, "calendar_desktop_floor_bench"),
            "seed": os.path.join(desktop, "calendar_desktop_seed"),
            "plugin": os.path.join(build, "native/datewise/datewise-desktop.so"),
            "datewise": os.path.join(build, "native/datewise/datewise")}


def timed(argv):
    """Wall milliseconds of one process, and the JSON line it printed."""
    start = time.perf_counter()
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    return (time.perf_counter() - start) * 1000, json.loads(out)


def best_lookup(argv, env, runs):
    """The fastest of `runs` datewise lookups in milliseconds, and its events."""
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        out = subprocess.run(argv, capture_output=True, text=True, check=True, env=env).stdout
        elapsed = (time.perf_counter() - start) * 1000
        best = elapsed if best is None else min(best, elapsed)
    return best, len(json.loads(out)["events"])


def fastest(argv, runs):
    results = [timed(argv) for _ in range(runs)]
    return min(results, key=lambda r: r[0])


def wait_for_service():
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        out = subprocess.run(["dbus-send", "--session", "--print-reply",
                              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.ListNames"],
                             capture_output=True, text=True).stdout
        if "dataserver.Sources" in out and "dataserver.Calendar" in out:
            return
        time.sleep(0.1)
    sys.exit("the service did not come up")


def inside(build, home, n, runs):
    """On the size's own bus: seed once, hold the calendar open, measure."""
    t = tools(build)
    daemons = [subprocess.Popen(["/usr/libexec/" + d], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
               for d in ("evolution-source-registry", "evolution-calendar-factory")]
    try:
        wait_for_service()
        done = os.path.join(home, "seeded")
        if not os.path.exists(done):
            here = os.path.dirname(os.path.abspath(__file__))
            store = os.path.join(home, "vdir-store")
            subprocess.run([sys.executable,
                            os.path.join(here, "../../store/bench/gen_store.py"), store, str(n)],
                           check=True)
            files = sorted(glob.glob(os.path.join(store, "calendars/*/*.ics")))
            subprocess.run([t["seed"], "source", UID, "Bench", "local"], check=True)
            subprocess.run([t["seed"], "disable", UID], check=True)
            subprocess.run([t["seed"], "import", UID] + files, check=True)
            service_store = os.path.join(home, "service-store")
            os.makedirs(os.path.join(service_store, "calendars"), exist_ok=True)
            with open(os.path.join(service_store, "access"), "w") as f:
                f.write("granted\n")
            with open(os.path.join(service_store, "sources"), "w") as f:
                f.write("desktop\n")
            open(done, "w").close()
        holder = subprocess.Popen([t["seed"], "hold", UID], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        holder.stdout.readline()
        try:
            argv = [t["bench"], t["plugin"], str(WEEK[0]), str(WEEK[1])]
            floor_argv = [t["floor"], UID, str(WEEK[0]), str(WEEK[1])]
            timed(argv)  # the page cache and the backend's first answer
            ours = fastest(argv, runs)
            floor = fastest(floor_argv, runs)
            lookup = [t["datewise"], "--events", "--from-ms=%d" % (WEEK[0] * 1000),
                      "--to-ms=%d" % (WEEK[1] * 1000)]
            service = best_lookup(lookup, dict(os.environ,
                                               DATEWISE_STORE=os.path.join(home, "service-store"),
                                               XDG_CACHE_HOME=os.path.join(home, "cache")), runs)
            # The same user in both stores, so that both leave out what the
            # user declined.
            shutil.copy(os.path.join(home, "vdir-store", "me"),
                        os.path.join(home, "service-store", "me"))
            # The vdir alone: without a sources file the store would read the
            # service's calendar too.
            with open(os.path.join(home, "vdir-store", "sources"), "w") as f:
                f.write("links\n")
            vdir_env = dict(os.environ, DATEWISE_STORE=os.path.join(home, "vdir-store"),
                            XDG_CACHE_HOME=os.path.join(home, "cache"))
            best_lookup(lookup, vdir_env, 1)  # builds the index
            time.sleep(4)  # past the window in which just-indexed files are read again
            vdir = best_lookup(lookup, vdir_env, runs)
        finally:
            holder.stdin.close()
            holder.wait()
        print(json.dumps({"ours": ours, "floor": floor, "service": service, "vdir": vdir}))
    finally:
        for d in daemons:
            d.terminate()
        for d in daemons:
            d.wait()


def main():
    if sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return
    build = os.path.abspath(sys.argv[1])
    sizes = [int(s) for s in os.environ.get("CALENDAR_DESKTOP_BENCH_SIZES", "1000 10000").split()]
    runs = int(os.environ.get("CALENDAR_DESKTOP_BENCH_RUNS", "5"))
    cache = os.path.join(build, "calendar-desktop-bench")
    print("one week (2025-06-02 to 2025-06-09, %s) from one service calendar, warm service;"
          " fastest of %d runs, each a process of its own" % (ZONE, runs))
    print("ours: readDesktopCalendars + the window answered from its text; floor: the"
          " service's client expanding the week (e_cal_client_generate_instances_sync)")
    print("%8s %8s %8s %9s %9s %6s %9s %9s" % (
        "events", "found", "floor n", "floor ms", "ours ms", "ratio", "read ms", "answer ms"))
    for n in sizes:
        home = os.path.join(cache, "home-%d" % n)
        run_dir = os.path.join(cache, "run-%d" % n)
        for d in (home, run_dir):
            os.makedirs(d, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_"))}
        env.update({"HOME": home, "XDG_RUNTIME_DIR": run_dir, "TZ": ZONE,
                    "GSETTINGS_BACKEND": "memory", "GIO_USE_VFS": "local"})
        out = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                              "--inside", build, home, str(n), str(runs)],
                             env=env, capture_output=True, text=True, check=True).stdout
        result = json.loads(out.strip().splitlines()[-1])
        (ours_ms, ours), (floor_ms, floor) = result["ours"], result["floor"]
        print("%8d %8d %8d %9.1f %9.1f %6.2f %9.1f %9.1f" % (
            n, ours["events"], floor["instances"], floor_ms, ours_ms, ours_ms / floor_ms,
            ours["readMs"], ours["answerMs"]), flush=True)
        (service_ms, service_n), (vdir_ms, vdir_n) = result["service"], result["vdir"]
        print("%8s datewise from the service %.1f ms (%d events), from the same events in a vdir"
              " with the index %.1f ms (%d events): %.1fx; service / floor %.2f" % (
                  "", service_ms, service_n, vdir_ms, vdir_n, service_ms / vdir_ms,
                  service_ms / floor_ms), flush=True)
    print("ratio: ours against the floor, whole processes; read: readDesktopCalendars (the"
          " service's answer and the plugin); answer: the window answered from the text")

if __name__ == "__main__":
    main()
