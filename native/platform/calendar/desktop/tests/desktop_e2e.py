#!/usr/bin/env python3
"""The desktop calendar source against the real desktop calendar service.

    desktop_e2e.py GROUP DRIVER SEED PLUGIN DATEWISE

Service: a session bus of the test's own (dbus-run-session) with a private
HOME and XDG directories, evolution-source-registry and
evolution-calendar-factory started by the bus as a desktop starts them (the
registry first: a factory that comes up without one has the bus start one
of its own, and the two registries race for the name), calendars made through
the client library (a local one, a webcal subscription served from
127.0.0.1, a read-only local one, a disabled one, one whose backend is not
installed) and events imported into them. What the store reads from the
service must give the same records as the same files read from a vdir, and
datewise itself lists them as it lists the same files linked into a store.

Absent: no session bus, a bus address that leads nowhere, a bus without the
service: the answer is "nothing", the client library is never loaded and
nothing is printed.

Faults: the lookup answers within its budget whatever does not answer, with
the answers of the calendars that do: a CalDAV calendar (a local Radicale
server, its account a collection whose login is not an address) whose
server is paused, a local calendar holding a FREQ=SECONDLY event, the
service's processes paused, a bus that answers the first question and then
never speaks again.
"""
import http.server
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

TZ = "Europe/Berlin"
# Monday 2 June 2025 to Monday 9 June 2025, Berlin time.
WINDOW = (1748815200, 1749420000)
ME = "me@example.com"
# What the desktop source may take in all (DesktopCalendars.cpp), and what
# ending the waits, converting, a sanitizer and a machine busy with other
# tests add to it. The bound still tells a bounded lookup from the ones it
# replaces: the shortest of those, a registry that never answers, took 25 s.
BUDGET_MS = 5000
SLACK_MS = 8000
REGISTRY = "/usr/libexec/evolution-source-registry"
FACTORY = "/usr/libexec/evolution-calendar-factory"

BERLIN = """BEGIN:VTIMEZONE
TZID:Europe/Berlin
BEGIN:DAYLIGHT
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
TZNAME:CEST
DTSTART:19700329T020000
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU
END:DAYLIGHT
BEGIN:STANDARD
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
TZNAME:CET
DTSTART:19701025T030000
RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU
END:STANDARD
END:VTIMEZONE
"""


def calendar(*events, zone=True):
    body = (BERLIN if zone else "") + "".join(
        "BEGIN:VEVENT\nDTSTAMP:20250101T000000Z\n" + e + "END:VEVENT\n" for e in events)
    text = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//test//EN\n" + body + "END:VCALENDAR\n"
    return text.replace("\n", "\r\n")


# The local calendar: each file as a vdir holds it.
LOCAL = {
    "planning.ics": calendar(
        "UID:planning-1\nDTSTART;TZID=Europe/Berlin:20250603T100000\n"
        "DTEND;TZID=Europe/Berlin:20250603T110000\nSUMMARY:Sprint planning\n"
        "LOCATION:Room Spree\nDESCRIPTION:Agenda:\\n1. scope\\, risks\n"
        "URL:https://meet.example.com/abc-defg\nSTATUS:CONFIRMED\n"
        "ORGANIZER;CN=Dana Whitfield:mailto:dana@example.com\n"
        "ATTENDEE;CN=Me;PARTSTAT=ACCEPTED:mailto:me@example.com\n"
        "ATTENDEE;CN=Room Spree;CUTYPE=ROOM;PARTSTAT=TENTATIVE:mailto:spree@example.com\n"),
    # Weekdays at 9:30; the 4th taken out, the 5th moved out of the window,
    # the 6th moved within it and renamed.
    "standup.ics": calendar(
        "UID:standup-1\nDTSTART;TZID=Europe/Berlin:20250526T093000\n"
        "DTEND;TZID=Europe/Berlin:20250526T094500\nSUMMARY:Standup\n"
        "RRULE:FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;UNTIL=20250630T073000Z\n"
        "EXDATE;TZID=Europe/Berlin:20250604T093000\n",
        "UID:standup-1\nRECURRENCE-ID;TZID=Europe/Berlin:20250605T093000\n"
        "DTSTART;TZID=Europe/Berlin:20250612T170000\n"
        "DTEND;TZID=Europe/Berlin:20250612T171500\nSUMMARY:Standup (moved away)\n",
        "UID:standup-1\nRECURRENCE-ID;TZID=Europe/Berlin:20250606T093000\n"
        "DTSTART;TZID=Europe/Berlin:20250606T140000\n"
        "DTEND;TZID=Europe/Berlin:20250606T141500\nSUMMARY:Standup (afternoon)\n"),
    # A series that ended in May, one of whose meetings was moved into the window.
    "offsite.ics": calendar(
        "UID:offsite-1\nDTSTART:20250512T080000Z\nDTEND:20250512T090000Z\n"
        "SUMMARY:Offsite prep\nRRULE:FREQ=WEEKLY;COUNT=3\n",
        "UID:offsite-1\nRECURRENCE-ID:20250519T080000Z\nDTSTART:20250607T150000Z\n"
        "DTEND:20250607T160000Z\nSUMMARY:Offsite prep (late)\n", zone=False),
    "holiday.ics": calendar(
        "UID:holiday-1\nDTSTART;VALUE=DATE:20250605\nDTEND;VALUE=DATE:20250606\n"
        "SUMMARY:Holiday\n", zone=False),
    "floating.ics": calendar(
        "UID:floating-1\nDTSTART:20250604T180000\nDTEND:20250604T190000\n"
        "SUMMARY:Dinner\n", zone=False),
    "cancelled.ics": calendar(
        "UID:cancelled-1\nDTSTART:20250605T120000Z\nDTEND:20250605T130000Z\n"
        "SUMMARY:Lunch talk\nSTATUS:CANCELLED\n", zone=False),
    # A zone the file does not define: the service knows it.
    "newyork.ics": calendar(
        "UID:newyork-1\nDTSTART;TZID=America/New_York:20250603T090000\n"
        "DTEND;TZID=America/New_York:20250603T100000\nSUMMARY:East coast sync\n", zone=False),
    "outside.ics": calendar(
        "UID:outside-1\nDTSTART:20250701T120000Z\nDTEND:20250701T130000Z\n"
        "SUMMARY:Not this week\n", zone=False),
}
WEBCAL = {
    "team.ics": calendar(
        "UID:team-1\nDTSTART;TZID=Europe/Berlin:20250604T160000\n"
        "DTEND;TZID=Europe/Berlin:20250604T170000\nSUMMARY:Team review\n"
        "ORGANIZER;CN=Sam:mailto:sam@example.com\n"
        "ATTENDEE;CN=Me;PARTSTAT=NEEDS-ACTION:MAILTO:Me@Example.com\n",
        "UID:team-2\nDTSTART:20250608T090000Z\nDURATION:PT30M\nSUMMARY:Sunday sync\n"),
}
READ_ONLY = {
    "board.ics": calendar(
        "UID:board-1\nDTSTART:20250602T070000Z\nDTEND:20250602T080000Z\n"
        "SUMMARY:Board meeting\n", zone=False),
}

# The CalDAV calendar of alice, whose account's login is not an address:
# one meeting she accepted, one she declined, a daily series with one
# meeting moved out of the window.
ALICE = "alice@example.com"
SERVER = {
    "review.ics": calendar(
        "UID:dav-review\nDTSTART:20250603T120000Z\nDTEND:20250603T130000Z\n"
        "SUMMARY:Design review\nORGANIZER;CN=Sam:mailto:sam@example.com\n"
        "ATTENDEE;CN=Alice;PARTSTAT=ACCEPTED:mailto:alice@example.com\n", zone=False),
    "budget.ics": calendar(
        "UID:dav-budget\nDTSTART:20250604T120000Z\nDTEND:20250604T130000Z\n"
        "SUMMARY:Budget meeting\nORGANIZER;CN=Sam:mailto:sam@example.com\n"
        "ATTENDEE;CN=Alice;PARTSTAT=DECLINED:mailto:alice@example.com\n", zone=False),
    "daily.ics": calendar(
        "UID:dav-daily\nDTSTART:20250602T150000Z\nDTEND:20250602T153000Z\n"
        "SUMMARY:Daily sync\nRRULE:FREQ=DAILY;COUNT=5\n",
        "UID:dav-daily\nRECURRENCE-ID:20250604T150000Z\nDTSTART:20250612T150000Z\n"
        "DTEND:20250612T153000Z\nSUMMARY:Daily sync (moved away)\n", zone=False),
}
# A local calendar with a rule the service cannot answer a window for.
SECONDLY = {
    "tick.ics": calendar(
        "UID:tick-1\nDTSTART:20250101T000000Z\nDTEND:20250101T000001Z\nSUMMARY:Tick\n"
        "RRULE:FREQ=SECONDLY\n", zone=False),
    "planning.ics": LOCAL["planning.ics"],
}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def write_vdir(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name, text in files.items():
        with open(os.path.join(folder, name), "w", newline="") as f:
            f.write(text)


def run_driver(driver, args, env):
    began = time.monotonic()
    try:
        proc = subprocess.run([driver] + args, capture_output=True, text=True, env=env,
                              timeout=120)
    except subprocess.TimeoutExpired:
        check(False, "driver %s still running after 120 s" % args[0])
        return {"calendars": None, "elapsedMs": 120000, "clientLoaded": True, "bus": "?"}
    check(proc.returncode == 0, "driver %s exited %d" % (args[0], proc.returncode))
    check(proc.stderr == "", "driver %s printed on standard error: %r" % (args[0], proc.stderr))
    print("driver %s: %.0f ms" % (args[0], 1000 * (time.monotonic() - began)), flush=True)
    return json.loads(proc.stdout)


def desktop(paths, env, me="", plugin=None):
    return run_driver(paths["driver"], ["desktop", plugin or paths["plugin"], str(WINDOW[0]),
                                        str(WINDOW[1]), me], env)


def vdir_events(paths, folder, env, me=""):
    return run_driver(paths["driver"], ["vdir", folder, str(WINDOW[0]), str(WINDOW[1]), me],
                      env)["events"]


def run_datewise(paths, root, name, env, args, sources=None, links=None):
    """datewise over a store of its own (access granted, the me address),
    with a `sources` file and links to the test's vdirs as given."""
    store = os.path.join(root, "store-" + name)
    os.makedirs(os.path.join(store, "calendars"))
    with open(os.path.join(store, "access"), "w") as f:
        f.write("granted\n")
    with open(os.path.join(store, "me"), "w") as f:
        f.write(ME + "\n")
    if sources is not None:
        with open(os.path.join(store, "sources"), "w") as f:
            f.write(sources)
    for link, folder in (links or {}).items():
        os.symlink(os.path.join(root, folder), os.path.join(store, "calendars", link))
    proc = subprocess.run([paths["datewise"]] + args, capture_output=True, text=True,
                          env=dict(env, DATEWISE_STORE=store), timeout=120)
    check(proc.returncode == 0 and proc.stderr == "",
          "datewise %s: exit %d, %r" % (name, proc.returncode, proc.stderr))
    return json.loads(proc.stdout)


def without_calendars(output):
    """The records without what tells the sources apart, in one order."""
    records = [{k: v for k, v in e.items() if k not in ("calendar", "calendarKind", "writable")}
               for e in output["events"]]
    return sorted(records, key=lambda e: json.dumps(e, sort_keys=True))


def ordered(events):
    return sorted(events, key=lambda e: (e.get("start", 0), e.get("uid", ""), e.get("title", "")))


def bus_call(env, method, *args, timeout_ms=25000):
    return subprocess.run(["dbus-send", "--session", "--print-reply",
                           "--reply-timeout=%d" % timeout_ms, "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus." + method] + list(args),
                          capture_output=True, text=True, env=env)


def service_names(env, method, prefix):
    out = bus_call(env, method).stdout
    return re.findall(r'string "(%s[^"]*)"' % re.escape(prefix), out)


def start_service(env, prefix):
    """Has the bus start the service whose name begins with `prefix` and
    returns once it owns its name; what went wrong otherwise."""
    names = service_names(env, "ListActivatableNames", prefix)
    if len(names) != 1:
        return "the bus knows %d services named %s*" % (len(names), prefix)
    began = time.monotonic()
    proc = bus_call(env, "StartServiceByName", "string:" + names[0], "uint32:0",
                    timeout_ms=120000)
    print("start %s: %.0f ms" % (names[0], 1000 * (time.monotonic() - began)), flush=True)
    return None if proc.returncode == 0 else "%s: %s" % (names[0], proc.stderr.strip())


def stop_services(env, prefix):
    """Ends what the bus started, before the bus and the private HOME go."""
    pids = []
    for name in service_names(env, "ListNames", prefix):
        out = bus_call(env, "GetConnectionUnixProcessID", "string:" + name).stdout
        pids += [int(p) for p in re.findall(r"uint32 (\d+)", out)]
    for pid in set(pids):
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while pids and time.monotonic() < deadline:
        pids = [p for p in pids if os.path.exists("/proc/%d" % p)]
        time.sleep(0.05)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder):
    handler = lambda *a, **k: Quiet(*a, directory=folder, **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def service_inside(paths, root):
    """Runs on the test's own bus."""
    env = dict(os.environ)
    server = serve(os.path.join(root, "webcal"))
    try:
        for service in ("Sources", "Calendar"):
            trouble = start_service(env, "org.gnome.evolution.dataserver." + service)
            check(trouble is None, "the service came up: %s" % trouble)
            if trouble:
                return
        seed = paths["seed"]

        def seeded(*args):
            began = time.monotonic()
            proc = subprocess.run([seed] + list(args), capture_output=True, text=True, env=env,
                                  timeout=120)
            print("seed %s: %.0f ms" % (args[0], 1000 * (time.monotonic() - began)), flush=True)
            check(proc.returncode == 0, "seed %s: %s" % (" ".join(args), proc.stderr.strip()))

        url = "http://127.0.0.1:%d/team.ics" % server.server_address[1]
        seeded("source", "cal-local", "Work", "local")
        seeded("source", "cal-webcal", "Team subscription", "webcal", "uri=" + url,
               "email=" + ME)
        seeded("source", "cal-readonly", "Board", "local",
               "file=" + os.path.join(root, "readonly", "board.ics"), "read-only")
        seeded("source", "cal-hidden", "Hidden", "local", "disabled")
        seeded("source", "cal-missing", "No such backend", "nonesuch")
        local = os.path.join(root, "local")
        seeded("import", "cal-local", *[os.path.join(local, n) for n in sorted(LOCAL)])
        seeded("import", "cal-hidden", os.path.join(local, "planning.ics"))
        seeded("wait", "cal-webcal", "2")

        got = desktop(paths, env)
        calendars = got["calendars"]
        check(calendars is not None, "the service answered")
        if calendars is None:
            return
        check(got["clientLoaded"] and got["bus"] == "present",
              "the client library is loaded when the service is there")
        summary = [(c["uid"], c["title"], c["type"], c["writable"]) for c in calendars]
        check(summary == [
            ("birthdays", "Birthdays & Anniversaries", 4, False),
            ("cal-local", "Work", 0, True),
            ("cal-readonly", "Board", 0, False),
            ("cal-webcal", "Team subscription", 3, False),
            ("system-calendar", "Personal", 0, True),
        ], "the enabled calendars that open, in order of UID: %s" % summary)
        by_uid = {c["uid"]: c for c in calendars}
        check(by_uid["cal-webcal"]["addresses"] == [ME],
              "the subscription's address: %s" % by_uid["cal-webcal"]["addresses"])
        check(by_uid["cal-local"]["addresses"] == [],
              "a local calendar has no account address: %s" % by_uid["cal-local"]["addresses"])

        # The window's components and whole series, nothing else.
        ics = by_uid["cal-local"]["ics"]
        for uid in ("planning-1", "standup-1", "offsite-1", "holiday-1", "floating-1",
                    "cancelled-1"):
            check("UID:%s\r\n" % uid in ics, "%s is in the calendar's text" % uid)
        check("outside-1" not in ics, "an event outside the window is left to the service")
        check(ics.count("UID:standup-1\r\n") == 3 and ics.count("UID:offsite-1\r\n") == 2,
              "a series comes with all its overrides")
        referred = set(re.findall(r";TZID=([^:;]+)[:;]", ics))
        defined = re.findall(r"\r\nTZID:([^\r]+)\r\n", ics)
        check(len(referred) == 2 and sorted(defined) == sorted(referred),
              "each zone the events refer to comes once: %s, %s" % (referred, defined))
        check(ics.startswith("BEGIN:VCALENDAR\r\n") and ics.endswith("END:VCALENDAR\r\n"),
              "one calendar")

        # The same records as the files read from a vdir.
        for uid, folder, me in (("cal-local", "local", ""), ("cal-readonly", "readonly", ""),
                                ("cal-webcal", "webcal", ME)):
            expected = ordered(vdir_events(paths, os.path.join(root, folder), env, me))
            actual = ordered(by_uid[uid]["events"])
            check(expected != [], "%s: the vdir has events in the window" % uid)
            check(actual == expected, "%s: the service's events read as the vdir's:\n%s\n%s" % (
                uid, json.dumps(actual, indent=1), json.dumps(expected, indent=1)))
        # The store's own addresses count for every calendar.
        with_me = {c["uid"]: c for c in desktop(paths, env, ME)["calendars"]}
        check(ordered(with_me["cal-local"]["events"]) ==
              ordered(vdir_events(paths, local, env, ME)), "the me file counts for the service's calendars")
        titles = [e.get("title") for e in ordered(by_uid["cal-local"]["events"])]
        check(titles == ["Standup", "Standup", "Sprint planning", "East coast sync", "Dinner",
                         "Holiday",
                         "Lunch talk", "Standup (afternoon)", "Offsite prep (late)"],
              "the week's occurrences: %s" % titles)

        # A desktop session's bus is often found only as $XDG_RUNTIME_DIR/bus.
        address = re.match(r"unix:path=([^,;]+)", env.get("DBUS_SESSION_BUS_ADDRESS", ""))
        if address:
            runtime = os.path.join(root, "runtime")
            os.makedirs(runtime, mode=0o700)
            os.symlink(address.group(1), os.path.join(runtime, "bus"))
            plain = {k: v for k, v in env.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
            found = desktop(paths, dict(plain, XDG_RUNTIME_DIR=runtime))["calendars"] or []
            check([c["uid"] for c in found] == [c["uid"] for c in calendars],
                  "the bus is found in the runtime directory")
        else:
            print("the bus listens on %s: not a path to link to" % env["DBUS_SESSION_BUS_ADDRESS"])

        # datewise itself: the service's calendars come after the linked ones,
        # and give the records the same files give when linked as vdirs.
        lookup = ["--events", "--from-ms=%d" % (WINDOW[0] * 1000), "--to-ms=%d" % (WINDOW[1] * 1000)]
        from_service = run_datewise(paths, root, "service", env, lookup, sources="desktop\n")
        from_links = run_datewise(paths, root, "linked", env, lookup, sources="links\n",
                                  links={"local": "local", "readonly": "readonly",
                                         "webcal": "webcal"})
        kinds = sorted({(e["calendar"], e["calendarKind"], e["writable"])
                        for e in from_service["events"]})
        check(kinds == [("Board", "local", False), ("Team subscription", "subscription", False),
                        ("Work", "local", True)],
              "datewise names the service's calendars: %s" % kinds)
        check(without_calendars(from_service) == without_calendars(from_links),
              "datewise lists the service's events as it lists the linked vdirs:\n%s\n%s" % (
                  without_calendars(from_service), without_calendars(from_links)))
        both = run_datewise(paths, root, "both", env, lookup, links={"local": "local"})
        linked_local = [e for e in from_links["events"] if e["calendar"] == "local"]
        check(len(both["events"]) == len(linked_local) + len(from_service["events"]) and
              {e["calendar"] for e in both["events"]} ==
              {"local", "Work", "Board", "Team subscription"},
              "without a sources file, the linked calendar and the service's are both read")

        # The service is there, the plugin is not: nothing, at once.
        missing = desktop(paths, env, plugin=os.path.join(root, "no-such-plugin.so"))
        check(missing["calendars"] is None and not missing["clientLoaded"],
              "without the plugin there is nothing to read")
        # A plugin cut short (a copy or an upgrade caught half way) would
        # die with SIGBUS once mapped: it is passed over, at once.
        half = os.path.join(root, "half-plugin.so")
        with open(paths["plugin"], "rb") as whole, open(half, "wb") as out:
            data = whole.read()
            out.write(data[:len(data) // 2])
        cut = desktop(paths, env, plugin=half)
        check(cut["calendars"] is None and not cut["clientLoaded"],
              "a plugin cut short is not loaded")
    finally:
        server.shutdown()
        stop_services(env, "org.gnome.evolution.dataserver.")

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_radicale(root):
    """Radicale on 127.0.0.1 with the calendar `work` of the user alice
    (password "secret"): its process and port, or None."""
    python = next((p for p in (sys.executable, "/usr/bin/python3")
                   if subprocess.run([p, "-c", "import radicale"],
                                     capture_output=True).returncode == 0), None)
    if python is None:
        check(False, "radicale is not installed (scripts/install-deps.sh)")
        return None, None
    home = os.path.join(root, "radicale")
    work = os.path.join(home, "collections", "collection-root", "alice", "work")
    write_vdir(work, SERVER)
    with open(os.path.join(work, ".Radicale.props"), "w") as f:
        json.dump({"tag": "VCALENDAR", "D:displayname": "Work"}, f)
    with open(os.path.join(home, "users"), "w") as f:
        f.write("alice:secret\n")
    port = free_port()
    config = os.path.join(home, "config")
    with open(config, "w") as f:
        f.write("[server]\nhosts = 127.0.0.1:%d\n[auth]\ntype = htpasswd\n"
                "htpasswd_filename = %s\nhtpasswd_encryption = plain\n"
                "[storage]\nfilesystem_folder = %s\n[rights]\ntype = owner_only\n"
                "[logging]\nlevel = warning\n" % (
                    port, os.path.join(home, "users"), os.path.join(home, "collections")))
    proc = subprocess.Popen([python, "-m", "radicale", "--config", config],
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    check(False, "radicale did not listen")
    return None, None


def write_account(port):
    """An account as the desktop's online accounts and the mail program's
    collection accounts leave it, written before the registry starts: a
    collection whose identity the service rewrote to the login, the address
    only in the account's mail identity, and a calendar on the server."""
    folder = os.path.join(os.environ["XDG_CONFIG_HOME"], "evolution", "sources")
    os.makedirs(folder, exist_ok=True)
    auth = ("[Authentication]\nHost=127.0.0.1\nPort=%d\nUser=alice\nMethod=plain/password\n"
            % port)
    sources = {
        "acct": "[Data Source]\nDisplayName=Alice at work\nEnabled=true\nParent=\n\n"
                "[Collection]\nBackendName=webdav\nIdentity=alice\nCalendarEnabled=true\n"
                "ContactsEnabled=false\nMailEnabled=true\n\n" + auth,
        "acct-mail": "[Data Source]\nDisplayName=Alice\nEnabled=true\nParent=acct\n\n"
                     "[Mail Identity]\nAddress=%s\nName=Alice\n" % ALICE,
        "cal-dav": "[Data Source]\nDisplayName=Work (server)\nEnabled=true\nParent=acct\n\n"
                   "[Calendar]\nBackendName=caldav\n\n[Security]\nMethod=none\n\n"
                   "[WebDAV Backend]\nResourcePath=/alice/work/\n\n" + auth,
    }
    # An account whose identity and login are addresses, with a calendar of
    # its own.
    sources["acct2"] = ("[Data Source]\nDisplayName=Bob\nEnabled=true\nParent=\n\n"
                        "[Collection]\nBackendName=webdav\nIdentity=bob@example.org\n"
                        "CalendarEnabled=true\n\n[Authentication]\nHost=127.0.0.1\n"
                        "User=b.login@example.org\n")
    sources["cal-acct2"] = ("[Data Source]\nDisplayName=Bob's\nEnabled=true\nParent=acct2\n\n"
                            "[Calendar]\nBackendName=local\n")
    for uid, text in sources.items():
        with open(os.path.join(folder, uid + ".source"), "w") as f:
            f.write(text)


def pid_of(env, name):
    out = bus_call(env, "GetConnectionUnixProcessID", "string:" + name).stdout
    found = re.findall(r"uint32 (\d+)", out)
    return int(found[0]) if found else None


def within_budget(got, what):
    print("%s: %.0f ms" % (what, got["elapsedMs"]), flush=True)
    check(got["elapsedMs"] < BUDGET_MS + SLACK_MS,
          "%s: the lookup took %.0f ms" % (what, got["elapsedMs"]))


def titles_of(calendar_record):
    return sorted({e.get("title") for e in calendar_record["events"]})


def faults_inside(paths, root):
    """Runs on the test's own bus."""
    env = dict(os.environ)
    radicale, port = start_radicale(root)
    if radicale is None:
        return
    try:
        write_account(port)
        for service in ("Sources", "Calendar"):
            trouble = start_service(env, "org.gnome.evolution.dataserver." + service)
            check(trouble is None, "the service came up: %s" % trouble)
            if trouble:
                return

        def seeded(*args):
            proc = subprocess.run([paths["seed"]] + list(args), capture_output=True, text=True,
                                  env=env, timeout=120)
            check(proc.returncode == 0, "seed %s: %s" % (" ".join(args), proc.stderr.strip()))

        seeded("source", "cal-local", "Work", "local")
        seeded("source", "cal-secondly", "Ticks", "local")
        seeded("import", "cal-local", os.path.join(root, "local", "planning.ics"))
        seeded("import", "cal-secondly", *[os.path.join(root, "secondly", n) for n in SECONDLY])
        seeded("wait", "cal-dav", "4", "alice", "secret")
        seeded("disable", "cal-dav", "cal-local", "cal-secondly", "cal-acct2")

        got = desktop(paths, env)
        within_budget(got, "every calendar answers")
        by_uid = {c["uid"]: c for c in got["calendars"] or []}
        check(sorted(by_uid) == ["cal-acct2", "cal-dav", "cal-local", "cal-secondly"],
              "the enabled calendars: %s" % sorted(by_uid))
        if "cal-acct2" in by_uid:
            check(by_uid["cal-acct2"]["addresses"] == ["bob@example.org", "b.login@example.org"],
                  "an account's identity and login where they are addresses: %s" %
                  by_uid["cal-acct2"]["addresses"])
        if "cal-dav" in by_uid:
            dav = by_uid["cal-dav"]
            check(ALICE in dav["addresses"],
                  "the account's address comes from its mail identity: %s" % dav["addresses"])
            check("alice" not in dav["addresses"], "a login is no address")
            print("the server calendar's addresses: %s" % dav["addresses"])
            daily = [e["start"] for e in dav["events"] if e.get("title") == "Daily sync"]
            check(titles_of(dav) == ["Budget meeting", "Daily sync", "Design review"] and
                  len(daily) == 4, "the server's calendar: %s, %s" % (titles_of(dav), daily))
            expected = ordered(vdir_events(paths, os.path.join(root, "server"), env, ALICE))
            check(ordered(dav["events"]) == expected,
                  "the server's events read as the vdir's:\n%s\n%s" % (
                      json.dumps(ordered(dav["events"]), indent=1), json.dumps(expected, indent=1)))
        if "cal-secondly" in by_uid:
            ticks = by_uid["cal-secondly"]
            check("Sprint planning" in titles_of(ticks),
                  "the meeting beside a FREQ=SECONDLY event: %s" % titles_of(ticks))
            check(sum(1 for e in ticks["events"] if e.get("title") == "Tick") == 10000,
                  "the FREQ=SECONDLY series is bounded by the store's cap")

        # datewise with no address of alice's in its me file: the meeting she
        # declined is left out, the one she accepted is hers.
        lookup = ["--events", "--from-ms=%d" % (WINDOW[0] * 1000),
                  "--to-ms=%d" % (WINDOW[1] * 1000)]
        listed = run_datewise(paths, root, "faults", env, lookup, sources="desktop\n")
        server = {e["title"]: e for e in listed["events"] if e["calendar"] == "Work (server)"}
        check("Budget meeting" not in server, "a meeting alice declined is left out")
        review = server.get("Design review", {"attendees": []})
        check([a["me"] for a in review["attendees"]] == [True],
              "alice is the user in her account's calendar: %s" % review["attendees"])

        # A server that accepts connections but never answers.
        radicale.send_signal(signal.SIGSTOP)
        try:
            got = desktop(paths, env)
        finally:
            radicale.send_signal(signal.SIGCONT)
        within_budget(got, "the server paused")
        by_uid = {c["uid"]: c for c in got["calendars"] or []}
        print("answered with the server paused: %s" % sorted(by_uid))
        check("Sprint planning" in titles_of(by_uid.get("cal-local", {"events": []})) and
              "Sprint planning" in titles_of(by_uid.get("cal-secondly", {"events": []})),
              "with the server paused, the local calendars answer: %s" % sorted(by_uid))

        # The service's own processes paused: they own their names on the bus
        # and never read.
        for service, what in (("Calendar", "the calendar factory"), ("Sources", "the registry")):
            names = service_names(env, "ListNames", "org.gnome.evolution.dataserver." + service)
            pid = pid_of(env, names[0]) if names else None
            check(pid is not None, "%s runs" % what)
            if pid is None:
                continue
            os.kill(pid, signal.SIGSTOP)
            try:
                got = desktop(paths, env)
            finally:
                os.kill(pid, signal.SIGCONT)
            within_budget(got, what + " paused")
            check(not got["calendars"], "%s paused: no calendar answers" % what)
    finally:
        stop_services(env, "org.gnome.evolution.dataserver.")
        radicale.kill()
        radicale.wait()


class Message:
    """A D-Bus message as the bus daemon writes one, little-endian."""

    def __init__(self):
        self.b = bytearray()

    def pad(self, n):
        self.b += b"\0" * (-len(self.b) % n)

    def u32(self, v):
        self.pad(4)
        self.b += struct.pack("<I", v)

    def string(self, text):
        self.u32(len(text))
        self.b += text.encode() + b"\0"

    def signature(self, text):
        self.b += bytes([len(text)]) + text.encode() + b"\0"


def bus_reply(reply_serial, signature, strings):
    body = Message()
    if signature == "s":
        body.string(strings[0])
    else:
        body.u32(0)
        for name in strings:
            body.string(name)
        struct.pack_into("<I", body.b, 0, len(body.b) - 4)
    head = Message()
    head.b += b"l\x02\x00\x01"
    head.u32(len(body.b))
    head.u32(reply_serial + 100)
    head.u32(0)
    head.pad(8)
    head.b += b"\x05"
    head.signature("u")
    head.u32(reply_serial)
    head.pad(8)
    head.b += b"\x08"
    head.signature("g")
    head.signature(signature)
    struct.pack_into("<I", head.b, 12, len(head.b) - 16)
    head.pad(8)
    return bytes(head.b + body.b)


def half_silent_bus(path):
    """A bus that tells the first client it meets (the store's question) that
    the service is there, and never says a word to any other."""
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)
    held = []

    def run():
        first = True
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            held.append(conn)
            if not first:
                continue
            first = False
            data, accepted = b"", False
            while b"BEGIN\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
                if not accepted and b"\r\n" in data:
                    conn.sendall(b"OK 0123456789abcdef0123456789abcdef\r\n")
                    accepted = True
            names = ["org.gnome.evolution.dataserver.Sources5",
                     "org.gnome.evolution.dataserver.Calendar8"]
            conn.sendall(bus_reply(1, "s", [":1.1"]) + bus_reply(2, "as", names) +
                         bus_reply(3, "as", []))

    threading.Thread(target=run, daemon=True).start()
    return server, held


def faults(paths, root):
    for tool in (REGISTRY, FACTORY, shutil.which("dbus-run-session")):
        if not tool or not os.access(tool, os.X_OK):
            check(False, "%s is not installed (scripts/install-deps.sh)" % tool)
            return
    env = private_env(root)
    # A bus that answers the store's question, then never speaks on the
    # client library's own connection.
    path = os.path.join(root, "half-silent-bus")
    server, held = half_silent_bus(path)
    try:
        got = desktop(paths, dict(env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + path))
        within_budget(got, "a bus silent after the first question")
        check(got["calendars"] is None, "a silent bus: nothing to read")
    finally:
        server.close()
        for conn in held:
            conn.close()
    write_vdir(os.path.join(root, "local"), {"planning.ics": LOCAL["planning.ics"]})
    write_vdir(os.path.join(root, "secondly"), SECONDLY)
    write_vdir(os.path.join(root, "server"), SERVER)
    run_inside("Faults", paths, root, env)


def sanitizer_env(env):
    """Under AddressSanitizer: whole stacks, so that the leaks of the
    service's client library (lsan.supp) are known by their frames."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(env)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                 "fast_unwind_on_malloc=0"]))
    env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"),
                                                 "print_suppressions=0",
                                                 "suppressions=" + os.path.join(here, "lsan.supp")]))
    return env


def private_env(root):
    home = os.path.join(root, "home")
    run = os.path.join(root, "run")
    for d in (home, run):
        os.makedirs(d, mode=0o700, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_"))}
    env.update({"HOME": home, "XDG_RUNTIME_DIR": run, "TZ": TZ,
                "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                # No dconf: the service's settings stay in memory.
                "GSETTINGS_BACKEND": "memory", "GIO_USE_VFS": "local"})
    return sanitizer_env(env)


def absent(paths, root):
    env = private_env(root)
    results = {}
    # No bus at all: no address, no socket in the runtime directory.
    results["no session bus"] = desktop(paths, env)
    # An address left over from a session that has ended.
    results["a bus that is gone"] = desktop(paths, dict(env, DBUS_SESSION_BUS_ADDRESS=
                                                        "unix:path=" + os.path.join(root, "gone")))
    # A bus on which nothing can be started: no service directories.
    config = os.path.join(root, "bare-bus.conf")
    with open(config, "w") as f:
        f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                "<busconfig><type>session</type><listen>unix:tmpdir=%s</listen>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n" % root)
    proc = subprocess.run(["dbus-run-session", "--config-file=" + config, "--", paths["driver"],
                           "desktop", paths["plugin"], str(WINDOW[0]), str(WINDOW[1]), ""],
                          capture_output=True, text=True, env=env, timeout=120)
    check(proc.returncode == 0, "driver on a bare bus: %s" % proc.stderr)
    results["a bus without the service"] = json.loads(proc.stdout.strip().splitlines()[-1])
    expected_bus = {"no session bus": "no bus", "a bus that is gone": "no answer",
                    "a bus without the service": "absent"}
    for what, got in results.items():
        print("%s: %.3f ms" % (what, got["elapsedMs"]))
        check(got["bus"] == expected_bus[what], "%s: the bus says %s" % (what, got["bus"]))
        check(got["calendars"] is None, "%s: nothing to read" % what)
        check(not got["clientLoaded"], "%s: the client library is not loaded" % what)


def run_inside(group, paths, root, env):
    """The rest of `group` on a session bus of its own."""
    proc = subprocess.run(["dbus-run-session", "--", sys.executable, __file__, "inside", group,
                           json.dumps(paths), root],
                          env=env, timeout=600, stderr=subprocess.PIPE, text=True)
    try:
        with open(os.path.join(root, "failures.json")) as f:
            failures.extend(json.load(f))
    except OSError:
        failures.append("the test on its own bus did not finish (%d): %s" % (
            proc.returncode, proc.stderr[-2000:]))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "inside":
        paths = json.loads(sys.argv[3])
        {"Service": service_inside, "Faults": faults_inside}[sys.argv[2]](paths, sys.argv[4])
        with open(os.path.join(sys.argv[4], "failures.json"), "w") as f:
            json.dump(failures, f)
        return 0
    group, driver, seed, plugin, datewise = sys.argv[1:6]
    paths = {"driver": driver, "seed": seed, "plugin": plugin, "datewise": datewise}
    root = tempfile.mkdtemp(prefix="desktop-e2e-")
    try:
        if group == "Absent":
            absent(paths, root)
        elif group == "Service":
            for tool in (REGISTRY, FACTORY, shutil.which("dbus-run-session")):
                if not tool or not os.access(tool, os.X_OK):
                    print("FAIL: %s is not installed (scripts/install-deps.sh)" % tool)
                    return 1
            write_vdir(os.path.join(root, "local"), LOCAL)
            write_vdir(os.path.join(root, "webcal"), WEBCAL)
            write_vdir(os.path.join(root, "readonly"), READ_ONLY)
            run_inside("Service", paths, root, private_env(root))
        elif group == "Faults":
            faults(paths, root)
        else:
            print("unknown group", group)
            return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    passed = "passed" if not failures else "failed"
    print("%s: %d failure(s)" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
