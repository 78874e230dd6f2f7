#!/bin/sh
# The session bus probe in the release build $1 against the same question
# asked through GIO's D-Bus client, each a whole process (what the store
# saves is GIO's loading as much as its round trips), on a private bus.
set -eu
dir="$1/native/platform/calendar/bus"
address=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | head -n 2)
pid=$(echo "$address" | sed -n 2p)
trap 'kill "$pid"' EXIT
DBUS_SESSION_BUS_ADDRESS=$(echo "$address" | head -n 1) python3 - "$dir" <<'PY'
import os, subprocess, sys, time

def once(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start

# Each question's cost over a process of its kind that does nothing: the
# probe's program ended before it asks, and a C program (true) for GIO's.
probe = [os.path.join(sys.argv[1], "calendar_bus_probe_bench")]
runs = [(once(probe), once(probe + ["--start-only"]),
         once([os.path.join(sys.argv[1], "calendar_bus_gio_bench")]), once(["true"]))
        for _ in range(101)]
median = lambda values: sorted(values)[len(values) // 2] * 1e3
probe_ms = median([p - s for p, s, _, _ in runs])
gio_ms = median([g - t for _, _, g, t in runs])
print("is the desktop calendar service there, over a process that does nothing (medians of "
      "101): probe %.2f ms, GIO's client %.2f ms: %.1fx" % (probe_ms, gio_ms, gio_ms / probe_ms))
PY
