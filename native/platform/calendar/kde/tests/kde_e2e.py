#!/usr/bin/env python3
"""KDE's calendars against the real PIM service (Akonadi).

    kde_e2e.py GROUP DATEWISE PLUGIN

Service: a session bus of the test's own (dbus-run-session) with a private
HOME and XDG directories, Akonadi on its SQLite backend started as a KDE
session starts it (akonadictl start), and its resources made over D-Bus as
KDE's settings make them: an iCalendar file resource on a local file (read
by datewise as the file it is), one on a file served from 127.0.0.1 (read
through the plugin from Akonadi's cache), and a folder resource. What datewise
lists from each must be what it lists from the same events in a vdir, with
Akonadi running and after it stopped (when only the subscription is gone).

Dav: KDE's CalDAV resource against a local CalDAV server (Radicale) holding
the same events, in a network of the test's own (as root: Qt counts no
loopback as a network, and the resource waits for one), with a stand-in for
KDE's wallet on the bus so that no password dialog opens. What datewise lists
from it must be what it lists from the vdir, before and after the server's
calendar changes, and the calendars' kind is caldav. Skips where no network
namespace can be made.

Birthdays: KDE's birthdays resource fed by an address book folder with one
contact: datewise lists the birthday, of kind birthday.

Absent: no session bus, and a bus on which Akonadi could be started but does
not run: the file resources answer, the plugin is not loaded, Akonadi is not
started, and nothing is printed.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "desktop", "tests"))
import desktop_e2e  # noqa: E402  the calendar end-to-end tests' shared fixture events
from desktop_e2e import ME, TZ, WINDOW, calendar, check, failures  # noqa: E402

QDBUS = "/usr/lib/qt5/bin/qdbus"
CONTROL = "org.freedesktop.Akonadi.Control"
LOOKUP = ["--events", "--from-ms=%d" % (WINDOW[0] * 1000), "--to-ms=%d" % (WINDOW[1] * 1000)]

CUSTOM_ZONE = """BEGIN:VTIMEZONE
TZID:Custom India
BEGIN:STANDARD
TZOFFSETFROM:+0530
TZOFFSETTO:+0530
DTSTART:19700101T000000
END:STANDARD
END:VTIMEZONE
"""

# The shared events, and what KDE's resources treat in ways of their own: a
# zone that is no IANA zone, a meeting I declined, and one too large for
# Akonadi's database (it keeps those as files of its own).
EVENTS = dict(desktop_e2e.LOCAL)
EVENTS.update(desktop_e2e.WEBCAL)
EVENTS.update({
    "custom.ics": calendar(
        "UID:custom-1\nDTSTART;TZID=Custom India:20250603T150000\n"
        "DTEND;TZID=Custom India:20250603T160000\nSUMMARY:Bangalore sync\n",
        zone=False).replace("PRODID:-//test//EN\r\n",
                            "PRODID:-//test//EN\r\n" + CUSTOM_ZONE.replace("\n", "\r\n")),
    "declined.ics": calendar(
        "UID:declined-1\nDTSTART:20250605T150000Z\nDTEND:20250605T160000Z\n"
        "SUMMARY:Vendor pitch\nORGANIZER;CN=Lee:mailto:lee@example.com\n"
        "ATTENDEE;CN=Me;PARTSTAT=DECLINED:mailto:me@example.com\n", zone=False),
    "big.ics": calendar(
        "UID:big-1\nDTSTART:20250606T080000Z\nDTEND:20250606T090000Z\nSUMMARY:Long agenda\n"
        "DESCRIPTION:" + "agenda item, " * 400 + "\n", zone=False),
})

# The same calendar a while later: a meeting renamed, one removed, and one
# more meeting of the stand-up series moved (an item of its own in Akonadi,
# which must still take its occurrence's place in the series).
CHANGED = dict(EVENTS)
CHANGED["planning.ics"] = EVENTS["planning.ics"].replace("Sprint planning", "Sprint retro")
del CHANGED["floating.ics"]
CHANGED["standup.ics"] = EVENTS["standup.ics"].replace("END:VCALENDAR", (
    "BEGIN:VEVENT\r\nDTSTAMP:20250101T000000Z\r\nUID:standup-1\r\n"
    "RECURRENCE-ID;TZID=Europe/Berlin:20250603T093000\r\n"
    "DTSTART;TZID=Europe/Berlin:20250603T113000\r\n"
    "DTEND;TZID=Europe/Berlin:20250603T114500\r\nSUMMARY:Standup (late)\r\n"
    "END:VEVENT\r\nEND:VCALENDAR"))


def merged(files):
    """One VCALENDAR of the files' components, each zone once, as a user's
    calendar file holds them."""
    zones, components, seen = [], [], set()
    for text in files.values():
        for block in re.findall(r"\r\n(BEGIN:(VTIMEZONE|VEVENT)\r\n.*?\r\nEND:\2)(?=\r\n)", text,
                                re.S):
            if block[1] == "VTIMEZONE":
                tzid = re.search(r"\r\nTZID:([^\r]*)", block[0]).group(1)
                if tzid in seen:
                    continue
                seen.add(tzid)
                zones.append(block[0])
            else:
                components.append(block[0])
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" +
            "".join(b + "\r\n" for b in zones + components) + "END:VCALENDAR\r\n")


def write_folder(folder, files):
    """The events as KDE's folder resource keeps them: one a file, named by
    its UID, a moved occurrence in a file of its own."""
    for text in files.values():
        zones = "".join(z + "\r\n" for z in re.findall(r"BEGIN:VTIMEZONE\r\n.*?END:VTIMEZONE", text,
                                                        re.S))
        for event in re.findall(r"BEGIN:VEVENT\r\n.*?END:VEVENT", text, re.S):
            name = re.search(r"\r\nUID:([^\r]*)", event).group(1)
            moved = re.search(r"\r\nRECURRENCE-ID[^:]*:([^\r]*)", event)
            write(os.path.join(folder, name + (moved.group(1) if moved else "")),
                  "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + zones +
                  event + "\r\nEND:VCALENDAR\r\n")


def by_uid(files):
    """The events as a CalDAV server keeps them: one object a UID, a series
    with its moved occurrences."""
    objects = {}
    for text in files.values():
        zones = "".join(z + "\r\n" for z in re.findall(r"BEGIN:VTIMEZONE\r\n.*?END:VTIMEZONE", text,
                                                        re.S))
        for event in re.findall(r"BEGIN:VEVENT\r\n.*?END:VEVENT", text, re.S):
            uid = re.search(r"\r\nUID:([^\r]*)", event).group(1)
            objects.setdefault(uid + ".ics", [zones, ""])[1] += event + "\r\n"
    return {name: "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + zones + events +
            "END:VCALENDAR\r\n" for name, (zones, events) in objects.items()}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="") as f:
        f.write(text)


def private_env(root):
    env = desktop_e2e.private_env(root)
    env.update({"QT_QPA_PLATFORM": "offscreen", "TZ": TZ})
    # Under AddressSanitizer, the leaks of KDE's client library (lsan.supp).
    here = os.path.dirname(os.path.abspath(__file__))
    env["LSAN_OPTIONS"] = re.sub(r"(?<![a-z_])suppressions=[^:]*", "suppressions=" +
                                 os.path.join(here, "lsan.supp"), env["LSAN_OPTIONS"])
    return env


def datewise(paths, root, name, env, sources, links=None, me=ME):
    store = os.path.join(root, "store-" + name)
    shutil.rmtree(store, ignore_errors=True)
    os.makedirs(os.path.join(store, "calendars"))
    write(os.path.join(store, "access"), "granted\n")
    write(os.path.join(store, "me"), me + "\n")
    write(os.path.join(store, "sources"), sources)
    for link, folder in (links or {}).items():
        os.symlink(folder, os.path.join(store, "calendars", link))
    began = time.monotonic()
    proc = subprocess.run([paths["datewise"]] + LOOKUP, capture_output=True, text=True,
                          env=dict(env, DATEWISE_STORE=store), timeout=120)
    elapsed = time.monotonic() - began
    check(proc.returncode == 0 and proc.stderr == "",
          "datewise %s: exit %d, %r" % (name, proc.returncode, proc.stderr))
    return json.loads(proc.stdout or '{"events": []}'), elapsed


def records(output, title=None):
    """The records of one calendar without what tells the sources apart."""
    out = [{k: v for k, v in e.items() if k not in ("calendar", "calendarKind", "writable")}
           for e in output["events"] if title is None or e["calendar"] == title]
    return sorted(out, key=lambda e: json.dumps(e, sort_keys=True))


def difference(actual, expected):
    key = lambda e: json.dumps(e, sort_keys=True)
    a, b = {key(e) for e in actual}, {key(e) for e in expected}
    return "only here: %s\nonly in the vdir: %s" % (sorted(a - b), sorted(b - a))


def qdbus(env, *args, timeout=60):
    return subprocess.run([QDBUS] + list(args), capture_output=True, text=True, env=env,
                          timeout=timeout)


def on_bus(env, name):
    return name in qdbus(env).stdout.split()


def akonadictl(env, command):
    # Its processes outlive it: they must not hold the test's output open.
    subprocess.run(["akonadictl", command], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=env, timeout=60)


def changed_vdir(paths, root, env, expected):
    """The records of the fixture after its changes (CHANGED), read from a
    vdir: what each group's changed calendar must list."""
    desktop_e2e.write_vdir(os.path.join(root, "vdir-changed"), CHANGED)
    changed, _ = datewise(paths, root, "vdir-changed", env, "links\n",
                          {"vdir": os.path.join(root, "vdir-changed")})
    changed = records(changed)
    check(changed != expected and "Standup (late)" in json.dumps(changed),
          "the changed vdir differs: %d events" % len(changed))
    return changed


def start_akonadi(env, defaults=True):
    """Starts Akonadi on SQLite (without, when asked, the resources it makes
    on a first run) and waits for its agent manager; False if it never
    answers."""
    write(os.path.join(env["XDG_CONFIG_HOME"], "akonadi", "akonadiserverrc"),
          "[%General]\nDriver=QSQLITE3\n")
    if not defaults:
        write(os.path.join(env["XDG_CONFIG_HOME"], "akonadi-firstrunrc"), NO_DEFAULTS)
    akonadictl(env, "start")
    return wait_for("Akonadi's agent manager", lambda: agent_manager(env, "agentTypes"))


def wait_for(what, condition, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    check(False, "in time: " + what)
    return False


def agent_manager(env, method, *args):
    return qdbus(env, CONTROL, "/AgentManager", "org.freedesktop.Akonadi.AgentManager." + method,
                 *args).stdout.strip()


def create_resource(env, kind, path, name, settings="org.kde.Akonadi.ICal.Settings",
                    read_only=False):
    """An Akonadi resource made as KDE's settings make one; its instance id."""
    instance = agent_manager(env, "createAgentInstance", kind)
    service = "org.freedesktop.Akonadi.Resource." + instance
    if not instance or not wait_for(instance + " on the bus", lambda: on_bus(env, service)):
        return instance
    qdbus(env, service, "/Settings", settings + ".setPath", path)
    if read_only:
        # A subscription: a resource that may write would upload the file.
        qdbus(env, service, "/Settings", settings + ".setReadOnly", "true")
    qdbus(env, service, "/Settings", settings + ".save")
    # What the settings dialog's OK does: the resource reads its new settings.
    qdbus(env, service, "/", "org.freedesktop.Akonadi.Agent.Control.reconfigure")
    # (It also synchronizes: asking for that again now would find the
    # download still running and leave the resource without its calendar.)
    agent_manager(env, "setAgentInstanceName", instance, name)
    return instance


def service_inside(paths, root):
    """Runs on the test's own bus."""
    env = dict(os.environ)
    server = desktop_e2e.serve(os.path.join(root, "served"))
    try:
        began = time.monotonic()
        if not start_akonadi(env):
            return
        print("akonadi start: %.0f ms" % (1000 * (time.monotonic() - began)), flush=True)
        url = "http://127.0.0.1:%d/web.ics" % server.server_address[1]
        local = create_resource(env, "akonadi_ical_resource", os.path.join(root, "local.ics"),
                                "Local")
        web = create_resource(env, "akonadi_ical_resource", url, "Web", read_only=True)
        folder = create_resource(env, "akonadi_icaldir_resource", os.path.join(root, "folder"),
                                 "Folder", "org.kde.Akonadi.ICalDirectory.Settings")
        print("resources:", local, web, folder, flush=True)
        expected, _ = datewise(paths, root, "vdir", env, "links\n",
                               {"vdir": os.path.join(root, "vdir")})
        expected = records(expected)
        check(len(expected) > 10, "the vdir has the week's events: %d" % len(expected))

        def from_kde():
            return datewise(paths, root, "kde", env, "kde\n")

        wait_for("the subscription's events through Akonadi",
                 lambda: len(records(from_kde()[0], "Web")) == len(expected))
        got, seconds = from_kde()
        print("lookup with Akonadi: %.0f ms" % (1000 * seconds), flush=True)
        kinds = sorted({(e["calendar"], e["calendarKind"], e["writable"]) for e in got["events"]})
        print("calendars:", kinds, flush=True)
        check(kinds == [("Folder", "local", True), ("Local", "local", True),
                        ("Web", "subscription", False)], "the calendars: %s" % kinds)
        # The file resource has written the file back in KDE's own form (a
        # zone of a fixed offset under its name, with an empty definition):
        # that is what datewise read.
        with open(os.path.join(root, "local.ics")) as f:
            check('TZID="UTC+05:30"' in f.read(), "KDE rewrote the local file")
        for title in ("Local", "Web", "Folder"):
            actual = records(got, title)
            check(actual == expected, "%s lists the vdir's events:\n%s" % (title, difference(
                actual, expected)))

        # The subscription changes after those lookups: what datewise keeps
        # of Akonadi's items must give way to their new revisions.
        changed = changed_vdir(paths, root, env, expected)
        write(os.path.join(root, "served", "web.ics"), merged(CHANGED))
        agent_manager(env, "agentInstanceSynchronize", web)
        wait_for("the changed subscription through Akonadi",
                 lambda: records(from_kde()[0], "Web") == changed)
        after, _ = from_kde()
        check(records(after, "Web") == changed, "the changed subscription:\n%s" % difference(
            records(after, "Web"), changed))
        check(records(after, "Local") == expected, "the local file is as it was")

        # A hung Akonadi costs a few seconds at most, and the files still answer.
        pids = []
        for name in (CONTROL, "org.freedesktop.Akonadi"):
            out = desktop_e2e.bus_call(env, "GetConnectionUnixProcessID", "string:" + name).stdout
            pids += [int(p) for p in re.findall(r"uint32 (\d+)", out)]
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        try:
            hung, seconds = from_kde()
        finally:
            for pid in pids:
                os.kill(pid, signal.SIGCONT)
        print("lookup with Akonadi hung: %.0f ms" % (1000 * seconds), flush=True)
        check(len(pids) == 2 and seconds < 10, "a hung Akonadi: %d processes, %.1f s" % (
            len(pids), seconds))
        check(records(hung, "Local") == records(got, "Local") and
              records(hung, "Folder") == records(got, "Folder"),
              "a hung Akonadi: the file resources answer")

        # Akonadi stopped: the files still answer, the subscription is gone,
        # and Akonadi is not started again.
        akonadictl(env, "stop")
        wait_for("Akonadi to stop", lambda: not on_bus(env, CONTROL))
        stopped, seconds = from_kde()
        print("lookup after Akonadi stopped: %.0f ms" % (1000 * seconds), flush=True)
        check(records(stopped, "Local") == records(got, "Local") and
              records(stopped, "Folder") == records(got, "Folder") and
              records(stopped, "Web") == [],
              "without Akonadi, the file resources alone: %s" %
              sorted({e["calendar"] for e in stopped["events"]}))
        check(not on_bus(env, CONTROL), "datewise does not start Akonadi")
    finally:
        server.shutdown()
        akonadictl(env, "stop")
        # Whatever of Akonadi outlives its stop ends before the bus and the
        # private HOME go.
        desktop_e2e.stop_services(env, "org.freedesktop.Akonadi")
        # KDE's daemon, which the resources' network access starts.
        desktop_e2e.stop_services(env, "org.kde.")


# ---- CalDAV through KDE's DAV resource --------------------------------------

# Akonadi's first start makes KDE's default address book, calendars and notes
# unless they are marked made: none is wanted here.
NO_DEFAULTS = "[ProcessedDefaults]\n" + "".join(
    "%s=none\n" % d for d in ("birthdaycalendar", "defaultaddressbook", "defaultcalendar",
                               "defaultnotebook"))


# The shared events and one stand-up called off: KDE's DAV resource keeps
# such an occurrence as an EXDATE of the series where the vdir holds it as a
# cancelled override, and datewise must list neither.
CALLED_OFF = "standup-1@1748849400000"
DAV_EVENTS = dict(EVENTS)
DAV_EVENTS["standup.ics"] = EVENTS["standup.ics"].replace("END:VCALENDAR", (
    "BEGIN:VEVENT\r\nDTSTAMP:20250101T000000Z\r\nUID:standup-1\r\n"
    "RECURRENCE-ID;TZID=Europe/Berlin:20250602T093000\r\n"
    "DTSTART;TZID=Europe/Berlin:20250602T093000\r\n"
    "DTEND;TZID=Europe/Berlin:20250602T094500\r\nSUMMARY:Standup\r\nSTATUS:CANCELLED\r\n"
    "END:VEVENT\r\nEND:VCALENDAR"))

WALLET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wallet_stand_in.py")
# The system's python: the wallet stand-in needs its D-Bus and GLib modules.
SYSTEM_PYTHON = "/usr/bin/python3"
# The account desktop_e2e.start_radicale makes.
DAV_USER, DAV_PASSWORD = "alice", "secret"


def bus_send(env, service, path, method, *args):
    """A call with typed arguments (a list of strings), as qdbus cannot pass."""
    return subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=30000",
                           "--dest=" + service, path, method] + list(args),
                          capture_output=True, text=True, env=env, timeout=60)


def start_wallet(env, root):
    password = os.path.join(root, "wallet-password")
    write(password, DAV_PASSWORD + "\n")
    log = os.path.join(root, "wallet.log")
    proc = subprocess.Popen([SYSTEM_PYTHON, WALLET, password, log], env=env,
                            stdout=subprocess.DEVNULL, stderr=open(log + ".err", "w"))
    wait_for("the wallet stand-in on the bus", lambda: on_bus(env, "org.kde.kwalletd5"), 20)
    return proc, log


def dav_inside(paths, root):
    """Runs on the test's own bus, in a network of its own."""
    env = dict(os.environ)
    # The calendar on the server, beside the user's other one (Work): the
    # same events as the vdir, one object a UID.
    meetings = os.path.join(root, "radicale", "collections", "collection-root", DAV_USER,
                            "meetings")
    desktop_e2e.write_vdir(meetings, by_uid(DAV_EVENTS))
    desktop_e2e.write_vdir(os.path.join(root, "vdir-dav"), DAV_EVENTS)
    write(os.path.join(meetings, ".Radicale.props"),
          json.dumps({"tag": "VCALENDAR", "D:displayname": "Meetings"}))
    radicale, port = desktop_e2e.start_radicale(root)
    if radicale is None:
        return
    wallet, log = start_wallet(env, root)
    try:
        if not start_akonadi(env, defaults=False):
            return
        instance = agent_manager(env, "createAgentInstance", "akonadi_davgroupware_resource")
        service = "org.freedesktop.Akonadi.Resource." + instance
        if not instance or not wait_for(instance + " on the bus", lambda: on_bus(env, service)):
            return
        # As KDE's settings dialog leaves an account: the user's collections
        # under one URL, the password in the wallet (asked for under the
        # resource's name), and every event whatever its date (the resource
        # keeps only the last three months by default, and the fixture's week
        # lies in the past).
        settings = "org.kde.Akonadi.davGroupware.Settings."
        url = "http://127.0.0.1:%d/%s/" % (port, DAV_USER)
        for method, arg in (("setDefaultUsername", "string:" + DAV_USER),
                            ("setLimitSyncRange", "boolean:false"),
                            ("setRemoteUrls", "array:string:$default$|CalDav|" + url)):
            out = bus_send(env, service, "/Settings", settings + method, arg)
            check(out.returncode == 0, "%s: %s" % (method, out.stderr.strip()))
        qdbus(env, service, "/Settings", settings + "save")
        qdbus(env, service, "/", "org.freedesktop.Akonadi.Agent.Control.reconfigure")
        agent_manager(env, "setAgentInstanceName", instance, "DAV")
        agent_manager(env, "agentInstanceSynchronize", instance)

        expected, _ = datewise(paths, root, "vdir", env, "links\n",
                               {"vdir": os.path.join(root, "vdir-dav")})
        expected = records(expected)
        check(len(expected) > 10 and CALLED_OFF not in json.dumps(expected),
              "the vdir has the week's events but the one called off: %d" % len(expected))

        def from_kde():
            return datewise(paths, root, "kde", env, "kde\n")

        began = time.monotonic()
        if not wait_for("the CalDAV calendar through Akonadi",
                        lambda: len(records(from_kde()[0], "Meetings")) == len(expected)):
            with open(log) as f:
                print("the wallet was asked:", f.read().split("\n"))
            print("the resource:", agent_manager(env, "agentInstanceStatusMessage", instance))
            return
        print("synchronized: %.0f ms" % (1000 * (time.monotonic() - began)), flush=True)
        got, seconds = from_kde()
        print("lookup with Akonadi: %.0f ms" % (1000 * seconds), flush=True)
        kinds = sorted({(e["calendar"], e["calendarKind"], e["writable"]) for e in got["events"]})
        print("calendars:", kinds, flush=True)
        check(kinds == [("Meetings", "caldav", True), ("Work", "caldav", True)],
              "the calendars: %s" % kinds)
        # The resource keeps each moved occurrence as an item of its own: the
        # series must still come out as one, as from the vdir.
        actual = records(got, "Meetings")
        check(actual == expected, "Meetings lists the vdir's events:\n%s" % difference(
            actual, expected))

        # The server's calendar changes: a meeting renamed, one removed, one
        # more occurrence moved. What datewise keeps of the resource's items
        # must give way to their new revisions.
        changed = changed_vdir(paths, root, env, expected)
        for name in os.listdir(meetings):
            if name.endswith(".ics"):
                os.unlink(os.path.join(meetings, name))
        desktop_e2e.write_vdir(meetings, by_uid(CHANGED))
        agent_manager(env, "agentInstanceSynchronize", instance)
        # KDE's resource, synchronizing again, drops the item of a moved
        # occurrence whose server object did not change (the offsite series'
        # here): Akonadi then holds the series without it, and so lists
        # datewise. That series is left out of the comparison.
        unchanged_series = lambda events: [e for e in events
                                           if not e["id"].startswith("offsite-1@")]
        changed = unchanged_series(changed)
        wait_for("the changed CalDAV calendar through Akonadi",
                 lambda: unchanged_series(records(from_kde()[0], "Meetings")) == changed)
        after = unchanged_series(records(from_kde()[0], "Meetings"))
        check(after == changed, "the changed calendar:\n%s" % difference(after, changed))
    finally:
        akonadictl(env, "stop")
        desktop_e2e.stop_services(env, "org.freedesktop.Akonadi")
        # The wallet first: a child of this process, it would linger as a
        # zombie on the bus's list until waited for.
        for proc in (wallet, radicale):
            proc.kill()
            proc.wait()
        # KDE's daemon, which the resource's network access starts.
        desktop_e2e.stop_services(env, "org.kde.")


# ---- Birthdays from an address book ------------------------------------------

# A contact with a birthday in the window (Berlin's 4 June), as an address
# book folder keeps it.
CONTACT = ("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:kim-1\r\nFN:Kim Novak\r\nN:Novak;Kim;;;\r\n"
           "EMAIL:kim@example.com\r\nBDAY:1990-06-04\r\nEND:VCARD\r\n")
BIRTHDAY_MS = 1748988000000


def birthdays_inside(paths, root):
    """Runs on the test's own bus."""
    env = dict(os.environ)
    write(os.path.join(root, "contacts", "kim-1.vcf"), CONTACT)
    try:
        if not start_akonadi(env, defaults=False):
            return
        contacts = create_resource(env, "akonadi_vcarddir_resource",
                                   os.path.join(root, "contacts"), "Contacts",
                                   "org.kde.Akonadi.VCardDirectory.Settings")
        agent_manager(env, "agentInstanceSynchronize", contacts)
        birthdays = agent_manager(env, "createAgentInstance", "akonadi_birthdays_resource")
        # Asked before the resource is on the bus, it would not hear it.
        if not wait_for(birthdays + " on the bus", lambda: on_bus(
                env, "org.freedesktop.Akonadi.Resource." + birthdays)):
            return
        # What its settings dialog's OK does: it reads every address book
        # anew (it hears only of contacts added after it started).
        qdbus(env, "org.freedesktop.Akonadi.Resource." + birthdays, "/",
              "org.freedesktop.Akonadi.Agent.Control.reconfigure")
        agent_manager(env, "agentInstanceSynchronize", birthdays)

        def from_kde():
            return datewise(paths, root, "kde", env, "kde\n")[0]["events"]

        began = time.monotonic()
        if not wait_for("the contact's birthday through Akonadi", lambda: from_kde()):
            return
        print("synchronized: %.0f ms" % (1000 * (time.monotonic() - began)), flush=True)
        got = from_kde()
        print("events:", got, flush=True)
        check(len(got) == 1 and got[0]["calendarKind"] == "birthday" and got[0]["allDay"] and
              got[0]["start"] == BIRTHDAY_MS and "Kim Novak" in got[0]["title"],
              "the birthday: %s" % got)
    finally:
        akonadictl(env, "stop")
        desktop_e2e.stop_services(env, "org.freedesktop.Akonadi")
        desktop_e2e.stop_services(env, "org.kde.")


def absent(paths, root):
    env = private_env(root)
    write(os.path.join(env["XDG_CONFIG_HOME"], "akonadi", "agentsrc"),
          "[Instances]\nakonadi_ical_resource_0\\AgentType=akonadi_ical_resource\n")
    write(os.path.join(env["XDG_CONFIG_HOME"], "akonadi_ical_resource_0rc"),
          "[General]\nPath=%s\n" % os.path.join(root, "local.ics"))
    expected, _ = datewise(paths, root, "vdir", env, "links\n",
                           {"vdir": os.path.join(root, "vdir")})
    got, seconds = datewise(paths, root, "no-bus", env, "kde\n")
    print("no session bus: %.0f ms" % (1000 * seconds))
    check(records(got) == records(expected), "no session bus: the file resource answers")
    # A bus that could start Akonadi (its service file is installed) but
    # where it does not run: asking it anything would start it.
    script = ("import json, subprocess, sys; sys.path.insert(0, %r); import kde_e2e; "
              "got, s = kde_e2e.datewise(json.loads(sys.argv[1]), sys.argv[2], 'bus', "
              "dict(__import__('os').environ), 'kde\\n'); "
              "print(json.dumps([got, s, kde_e2e.on_bus(dict(__import__('os').environ), "
              "kde_e2e.CONTROL), kde_e2e.failures]))" % os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run(["dbus-run-session", "--", sys.executable, "-c", script,
                           json.dumps(paths), root], capture_output=True, text=True, env=env,
                          timeout=120)
    got, seconds, started, inner = json.loads(proc.stdout.strip().splitlines()[-1])
    print("a bus without Akonadi: %.0f ms" % (1000 * seconds))
    failures.extend(inner)
    check(records(got) == records(expected), "a bus without Akonadi: the file resource answers")
    check(not started, "a bus without Akonadi: Akonadi is not started")

    # My address known only from KDE's mail identity: the meetings I was
    # invited to or declined read as with it in the store's `me`.
    write(os.path.join(env["XDG_CONFIG_HOME"], "emailidentities"),
          "[General]\nDefault Identity=7\n[Identity #0]\nEmail Address=%s\nuoid=7\n" % ME)
    got, _ = datewise(paths, root, "identity", env, "kde\n", me="")
    check(records(got) == records(expected), "my address from KDE's identity:\n%s" % difference(
        records(got), records(expected)))


# A network of the test's own: the loopback, and a pair of virtual interfaces
# joined to each other with an address but no route out. KDE's resources that
# need the network wait while Qt reports none, and Qt counts no loopback.
OWN_NETWORK = ("ip link set lo up && ip link add dw0 type veth peer name dw1 && "
               "ip addr add 10.231.0.1/24 dev dw0 && ip link set dw0 up && ip link set dw1 up && "
               'exec "$@"')


def dav_missing():
    """What of the DAV case's needs is not installed (scripts/install-deps.sh)."""
    missing = [tool for tool in ("akonadictl", "dbus-run-session", "dbus-send", QDBUS, "unshare",
                                 "ip", "akonadi_davgroupware_resource") if not shutil.which(tool)]
    if subprocess.run([SYSTEM_PYTHON, "-c", "import dbus.service, gi.repository.GLib"],
                      capture_output=True).returncode != 0:
        missing.append("python3-dbus and python3-gi")
    return missing


def own_network_refused():
    """Why this machine gives the test no network of its own, or None."""
    if os.geteuid() != 0:
        return "a network namespace of the test's own needs root"
    probe = subprocess.run(["unshare", "-n", "sh", "-c", OWN_NETWORK, "sh", "true"],
                           capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        return "no network namespace here: %s" % probe.stderr.strip()
    return None


def run_on_own_bus(paths, root, step, in_own_network=False):
    env = private_env(root)
    command = ["dbus-run-session", "--", sys.executable, __file__, step, json.dumps(paths), root]
    if in_own_network:
        command = ["unshare", "-n", "sh", "-c", OWN_NETWORK, "sh"] + command
    with tempfile.TemporaryFile("w+") as errors:
        proc = subprocess.run(command, env=env, timeout=600, stderr=errors, text=True)
        try:
            with open(os.path.join(root, "failures.json")) as f:
                failures.extend(json.load(f))
        except OSError:
            errors.seek(0)
            failures.append("the test on its own bus did not finish (%d): %s" % (
                proc.returncode, errors.read()[-2000:]))


def main():
    steps = {"inside": service_inside, "inside-dav": dav_inside,
             "inside-birthdays": birthdays_inside}
    if len(sys.argv) == 4 and sys.argv[1] in steps:
        steps[sys.argv[1]](json.loads(sys.argv[2]), sys.argv[3])
        with open(os.path.join(sys.argv[3], "failures.json"), "w") as f:
            json.dump(failures, f)
        return 0
    group, datewise_path, plugin = sys.argv[1:4]
    paths = {"datewise": datewise_path, "plugin": plugin}
    root = tempfile.mkdtemp(prefix="kde-e2e-")
    try:
        desktop_e2e.write_vdir(os.path.join(root, "vdir"), EVENTS)
        write(os.path.join(root, "local.ics"), merged(EVENTS))
        write(os.path.join(root, "served", "web.ics"), merged(EVENTS))
        write_folder(os.path.join(root, "folder"), EVENTS)
        if group == "Absent":
            absent(paths, root)
        elif group == "Service":
            for tool in ("akonadictl", "dbus-run-session", QDBUS):
                if not shutil.which(tool):
                    print("FAIL: %s is not installed (scripts/install-deps.sh)" % tool)
                    return 1
            run_on_own_bus(paths, root, "inside")
        elif group == "Dav":
            missing = dav_missing()
            if missing:
                print("FAIL: not installed (scripts/install-deps.sh): %s" % ", ".join(missing))
                return 1
            refused = own_network_refused()
            if refused:
                print("skipped: %s" % refused)
                return 0
            run_on_own_bus(paths, root, "inside-dav", in_own_network=True)
        elif group == "Birthdays":
            for tool in ("akonadictl", "dbus-run-session", QDBUS):
                if not shutil.which(tool):
                    print("FAIL: %s is not installed (scripts/install-deps.sh)" % tool)
                    return 1
            run_on_own_bus(paths, root, "inside-birthdays")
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
