#!/usr/bin/env python3
"""Thunderbird's calendars against the real application.

    thunderbird_e2e.py GROUP DATEWISE

Application: a private HOME; Radicale (a CalDAV server) on 127.0.0.1 with
the calendars of the test; a first start of `thunderbird --headless` makes
its profile (with the empty Default=1 decoy beside it), as a user's first
start does; then the calendars are registered in the profile's user.js
(CalDAV with and without the offline cache, an ics subscription over http,
a file: calendar, a storage calendar, a disabled one) and Thunderbird is
started again, with its Marionette remote protocol, until it has filled its
cache; the storage calendar is filled through Thunderbird's own iCalendar
parser and calendar API. datewise's answer, while Thunderbird runs (an event
added a moment before included) and after it has stopped, must be the
answer for the same events read from a vdir; nothing in the profile is
created or changed by datewise.

Writer: the same comparison over a profile written by tests/tbprofile.py in
Thunderbird's schema, held open as Thunderbird holds it (WAL, exclusive
lock), for machines without Thunderbird.
"""
import base64
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tbprofile  # noqa: E402

TZ = "Europe/Berlin"
# Monday 2 June 2025 to Monday 9 June 2025, Berlin time.
WINDOW_MS = (1748815200000, 1749420000000)
ME = "ann@example.com"
USER, PASSWORD = "ann", "secret"

CUSTOM_ZONE = """BEGIN:VTIMEZONE
TZID:Office Time (Custom)
BEGIN:STANDARD
DTSTART:19700101T000000
TZOFFSETFROM:+0530
TZOFFSETTO:+0530
TZNAME:OT
END:STANDARD
END:VTIMEZONE
"""
NEW_YORK = """BEGIN:VTIMEZONE
TZID:America/New_York
BEGIN:DAYLIGHT
TZOFFSETFROM:-0500
TZOFFSETTO:-0400
TZNAME:EDT
DTSTART:19700308T020000
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU
END:DAYLIGHT
BEGIN:STANDARD
TZOFFSETFROM:-0400
TZOFFSETTO:-0500
TZNAME:EST
DTSTART:19701101T020000
RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU
END:STANDARD
END:VTIMEZONE
"""


def calendar(*events, zones=""):
    body = zones + "".join("BEGIN:VEVENT\nDTSTAMP:20250101T000000Z\n" + e + "END:VEVENT\n"
                           for e in events)
    text = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//test//EN\n" + body + "END:VCALENDAR\n"
    return text.replace("\n", "\r\n")


# The CalDAV calendar, one item a file.
WORK = {
    # Daily at 9:00 in New York: the 3rd of June taken out, the 4th moved to
    # 11:00 and renamed.
    "daily.ics": calendar(
        "UID:daily-1\nDTSTART;TZID=America/New_York:20250530T090000\n"
        "DTEND;TZID=America/New_York:20250530T093000\nRRULE:FREQ=DAILY;COUNT=10\n"
        "EXDATE;TZID=America/New_York:20250603T090000\nSUMMARY:Daily sync\n"
        "LOCATION:Room Hudson\nDESCRIPTION:Notes:\\n1. blockers\\, risks\n"
        "URL:https://meet.example.com/daily\nSTATUS:CONFIRMED\n"
        "ORGANIZER;CN=Dana Whitfield:mailto:dana@example.com\n"
        "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.com\n"
        "ATTENDEE;CN=Room Hudson;CUTYPE=ROOM;PARTSTAT=TENTATIVE:mailto:hudson@example.com\n",
        "UID:daily-1\nRECURRENCE-ID;TZID=America/New_York:20250604T090000\n"
        "DTSTART;TZID=America/New_York:20250604T110000\n"
        "DTEND;TZID=America/New_York:20250604T113000\nSUMMARY:Daily sync (moved)\n"
        "ORGANIZER;CN=Dana Whitfield:mailto:dana@example.com\n"
        "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.com\n",
        zones=NEW_YORK),
    "offsite.ics": calendar("UID:offsite-1\nDTSTART;VALUE=DATE:20250605\n"
                            "DTEND;VALUE=DATE:20250607\nSUMMARY:Offsite\n"),
    "gym.ics": calendar("UID:gym-1\nDTSTART:20250603T180000\nDTEND:20250603T190000\n"
                        "SUMMARY:Gym\n"),
    "review.ics": calendar(
        "UID:review-1\nDTSTART;TZID=Office Time (Custom):20250604T143000\n"
        "DTEND;TZID=Office Time (Custom):20250604T153000\nSUMMARY:Design review\n"
        "ATTENDEE;CN=Ann;PARTSTAT=NEEDS-ACTION:mailto:ann@example.com\n",
        zones=CUSTOM_ZONE),
    "cancelled.ics": calendar("UID:cancelled-1\nDTSTART:20250605T080000Z\n"
                              "DTEND:20250605T090000Z\nSUMMARY:Cancelled review\n"
                              "STATUS:CANCELLED\n"),
    "declined.ics": calendar(
        "UID:declined-1\nDTSTART:20250606T100000Z\nDTEND:20250606T110000Z\n"
        "SUMMARY:Declined lunch\nORGANIZER;CN=Sam:mailto:sam@example.com\n"
        "ATTENDEE;CN=Ann;PARTSTAT=DECLINED:mailto:ann@example.com\n"),
}
ONLINE = {"online.ics": calendar("UID:online-1\nDTSTART:20250602T120000Z\n"
                                 "DTEND:20250602T130000Z\nSUMMARY:Online only\n")}
HOLIDAYS = {"holiday.ics": calendar("UID:holiday-1\nDTSTART;VALUE=DATE:20250604\n"
                                    "DTEND;VALUE=DATE:20250605\nSUMMARY:Company holiday\n")}
TEAM = {"team.ics": calendar("UID:team-1\nDTSTART:20250602T110000Z\nDTEND:20250602T120000Z\n"
                             "SUMMARY:Team lunch\n")}
HOME = {"dentist.ics": calendar("UID:dentist-1\nDTSTART:20250603T070000Z\n"
                                "DTEND:20250603T080000Z\nSUMMARY:Dentist\n"
                                "LOCATION:Main St. 5\n")}
ADDED = calendar("UID:added-1\nDTSTART:20250606T140000Z\nDTEND:20250606T150000Z\n"
                 "SUMMARY:Added while running\n")

# id, title, type, the vdir it holds, further registry entries.
CALENDARS = [
    ("a1b2c3d4-0001", "Work", "caldav", WORK, {"cache.enabled": True}),
    ("a1b2c3d4-0002", "Online", "caldav", ONLINE, {}),
    ("a1b2c3d4-0003", "Holidays", "ics", HOLIDAYS, {"cache.enabled": True}),
    ("a1b2c3d4-0004", "Team", "ics", TEAM, {"readOnly": True}),
    ("a1b2c3d4-0005", "Home", "storage", HOME, {}),
    ("a1b2c3d4-0006", "Off", "storage", {}, {"disabled": True}),
]
# The vdirs that datewise must read the same from, and the kinds they are.
EXPECTED = {"Work": "caldav", "Holidays": "subscription", "Team": "local", "Home": "local"}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_vdir(folder, files, title=None, kind=None):
    os.makedirs(folder, exist_ok=True)
    for name, text in files.items():
        with open(os.path.join(folder, name), "w", newline="") as f:
            f.write(text)
    if title:
        with open(os.path.join(folder, "displayname"), "w") as f:
            f.write(title + "\n")
    if kind:
        with open(os.path.join(folder, "kind"), "w") as f:
            f.write(kind + "\n")


def run_datewise(datewise, root, name, env, sources, links=None):
    store = os.path.join(root, "store-" + name)
    os.makedirs(os.path.join(store, "calendars"), exist_ok=True)
    for file, text in (("access", "granted\n"), ("me", ME + "\n"), ("sources", sources)):
        with open(os.path.join(store, file), "w") as f:
            f.write(text)
    for link, folder in (links or {}).items():
        target = os.path.join(store, "calendars", link)
        if not os.path.islink(target):
            os.symlink(folder, target)
    began = time.monotonic()
    proc = subprocess.run([datewise, "--events", "--from-ms=%d" % WINDOW_MS[0],
                           "--to-ms=%d" % WINDOW_MS[1]], capture_output=True, text=True,
                          env=dict(env, DATEWISE_STORE=store), timeout=120)
    check(proc.returncode == 0 and proc.stderr == "",
          "datewise %s: exit %d, %r" % (name, proc.returncode, proc.stderr))
    print("datewise %s: %.0f ms" % (name, 1000 * (time.monotonic() - began)), flush=True)
    return json.loads(proc.stdout) if proc.returncode == 0 else {"events": []}


def comparable(output):
    """The records without what tells a vdir from a database apart."""
    records = [{k: v for k, v in e.items() if k not in ("calendarItemIdentifier", "writable")}
               for e in output["events"]]
    return sorted(records, key=lambda e: json.dumps(e, sort_keys=True))


def vdirs(root):
    links = {}
    for _, title, _, files, _ in CALENDARS:
        if title in EXPECTED:
            folder = os.path.join(root, "vdir", title)
            write_vdir(folder, files, title, EXPECTED[title])
            links[title] = folder
    return links


def profile_listing(profile):
    out = {}
    for top, _, names in os.walk(profile):
        for name in names:
            path = os.path.join(top, name)
            st = os.lstat(path)
            out[os.path.relpath(path, profile)] = (st.st_size, st.st_mtime_ns)
    return out


def compare(datewise, root, env, profile, name, expected, extra=()):
    before = profile_listing(os.path.join(profile, "calendar-data"))
    got = run_datewise(datewise, root, name, env, "thunderbird\n")
    after = profile_listing(os.path.join(profile, "calendar-data"))
    check(before == after, "%s: datewise changed the profile: %s -> %s" % (name, before, after))
    want = comparable(expected)
    have = comparable(got)
    for title in extra:
        check(any(e.get("title") == title for e in have), "%s: %s is listed" % (name, title))
    have = [e for e in have if e.get("title") not in extra]
    check(have == want, "%s: the profile's events are the vdir's:\n%s\n%s" % (
        name, json.dumps(have, indent=1), json.dumps(want, indent=1)))
    titles = sorted({e["calendar"] for e in got["events"]})
    check(titles == sorted(EXPECTED), "%s: calendars %s" % (name, titles))
    return got


# ---- Radicale ------------------------------------------------------------------

def start_radicale(root, port):
    storage = os.path.join(root, "radicale")
    users = os.path.join(root, "radicale-users")
    with open(users, "w") as f:
        f.write("%s:%s\n" % (USER, PASSWORD))
    config = os.path.join(root, "radicale.conf")
    with open(config, "w") as f:
        f.write("[server]\nhosts = 127.0.0.1:%d\n[auth]\ntype = htpasswd\n"
                "htpasswd_filename = %s\nhtpasswd_encryption = plain\n"
                "[storage]\nfilesystem_folder = %s\n[logging]\nlevel = warning\n"
                % (port, users, storage))
    # The Debian package's module, whichever python runs the test.
    python = next((p for p in (sys.executable, "/usr/bin/python3")
                   if subprocess.run([p, "-c", "import radicale"],
                                     capture_output=True).returncode == 0), None)
    if python is None:
        raise RuntimeError("radicale is not installed (scripts/install-deps.sh)")
    log = open(os.path.join(root, "radicale.log"), "w")
    proc = subprocess.Popen([python, "-m", "radicale", "--config", config], stdout=log,
                            stderr=log)
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return proc
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("Radicale did not start")


def dav(port, method, path, body=None, content_type="text/calendar"):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method,
                                     data=body.encode() if body else None)
    token = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
    request.add_header("Authorization", "Basic " + token)
    if body:
        request.add_header("Content-Type", content_type)
    with urllib.request.urlopen(request, timeout=30) as response:
        return response.status


def fill_radicale(port):
    for name, files in (("work", WORK), ("online", ONLINE), ("holidays", HOLIDAYS)):
        dav(port, "MKCALENDAR", "/%s/%s/" % (USER, name))
        for item, text in files.items():
            dav(port, "PUT", "/%s/%s/%s" % (USER, name, item), text)


# ---- Thunderbird ------------------------------------------------------------------

def thunderbird_env(env):
    return dict(env, MOZ_HEADLESS="1", MOZ_CRASHREPORTER_DISABLE="1",
                MOZ_DISABLE_AUTO_SAFE_MODE="1")


def stop(proc, seconds=30):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def first_start(env, root):
    """Thunderbird's first start in the empty HOME: it makes its profile."""
    ini = os.path.join(env["HOME"], ".thunderbird", "profiles.ini")
    log = open(os.path.join(root, "thunderbird-first.log"), "w")
    proc = subprocess.Popen(["thunderbird", "--headless"], env=thunderbird_env(env),
                            stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if os.path.exists(ini):
                with open(ini) as f:
                    text = f.read()
                if "[Install" in text:
                    break
            time.sleep(0.5)
        # Let it finish setting up the profile before it is asked to quit.
        time.sleep(5)
    finally:
        stop(proc)
    profile = tbprofile_path(ini)
    if not profile:
        raise RuntimeError("Thunderbird made no profile")
    return profile


def tbprofile_path(ini):
    section, install, paths = None, None, {}
    with open(ini) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line[1:-1]
            elif "=" in line:
                k, v = line.split("=", 1)
                if section.startswith("Install") and k == "Default" and install is None:
                    install = v
    return os.path.join(os.path.dirname(ini), install) if install else None


def user_js(profile, port, radicale, team_file, marionette):
    lines = ['user_pref("marionette.port", %d);' % marionette,
             'user_pref("mail.shell.checkDefaultClient", false);',
             'user_pref("datareporting.policy.dataSubmissionEnabled", false);',
             'user_pref("calendar.list.sortOrder", "%s");' % " ".join(c[0] for c in CALENDARS)]
    urls = {"Work": "work", "Online": "online", "Holidays": "holidays"}
    for cal_id, title, kind, _, extra in CALENDARS:
        if title in urls:
            uri = "http://%s:%s@127.0.0.1:%d/%s/%s/" % (USER, PASSWORD, radicale, USER,
                                                     urls[title])
        elif title == "Team":
            uri = "file://" + team_file
        else:
            uri = "moz-storage-calendar://"
        prefs = {"name": title, "type": kind, "uri": uri, "calendar-main-in-composite": True}
        prefs.update(extra)
        for key, value in prefs.items():
            lines.append('user_pref("calendar.registry.%s.%s", %s);'
                         % (cal_id, key, json.dumps(value)))
    with open(os.path.join(profile, "user.js"), "w") as f:
        f.write("\n".join(lines) + "\n")


class Marionette:
    """Just enough of Marionette's protocol: length-prefixed JSON."""

    def __init__(self, port, deadline):
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        self.id = 0
        self.buffer = b""
        self.receive()  # the greeting
        self.call("WebDriver:NewSession", {"capabilities": {}})
        self.call("Marionette:SetContext", {"value": "chrome"})

    def receive(self):
        while b":" not in self.buffer:
            self.buffer += self.sock.recv(65536)
        length, _, rest = self.buffer.partition(b":")
        while len(rest) < int(length):
            rest += self.sock.recv(65536)
        self.buffer = rest[int(length):]
        return json.loads(rest[:int(length)])

    def call(self, name, params):
        self.id += 1
        data = json.dumps([0, self.id, name, params]).encode()
        self.sock.sendall(b"%d:%s" % (len(data), data))
        while True:
            message = self.receive()
            if message[0] == 1 and message[1] == self.id:
                if message[2]:
                    raise RuntimeError("%s: %s" % (name, message[2]))
                return message[3]

    def script(self, body, *args):
        return self.call("WebDriver:ExecuteScript",
                         {"script": body, "args": list(args), "scriptTimeout": 60000})["value"]


IMPORT = """
const [calendarId, text] = arguments;
const { cal } = ChromeUtils.importESModule("resource:///modules/calendar/calUtils.sys.mjs");
const calendar = cal.manager.getCalendarById(calendarId);
if (!calendar) return -1;
const parser = Cc["@mozilla.org/calendar/ics-parser;1"].createInstance(Ci.calIIcsParser);
parser.parseString(text);
const items = parser.getItems();
return (async () => {
  for (const item of items) await calendar.addItem(item);
  return items.length;
})();
"""


def cached(profile):
    """The rows of Thunderbird's cache so far, read from a copy (the file
    itself is Thunderbird's)."""
    data = os.path.join(profile, "calendar-data")
    copy = tempfile.mkdtemp()
    try:
        for name in ("cache.sqlite", "cache.sqlite-wal"):
            if os.path.exists(os.path.join(data, name)):
                shutil.copy(os.path.join(data, name), copy)
        db = sqlite3.connect(os.path.join(copy, "cache.sqlite"))
        try:
            return dict(db.execute("SELECT cal_id, count(*) FROM cal_events GROUP BY cal_id"))
        except sqlite3.Error:
            return {}
        finally:
            db.close()
    finally:
        shutil.rmtree(copy)


def application(datewise, root):
    for tool in ("thunderbird",):
        if not shutil.which(tool):
            print("FAIL: %s is not installed (scripts/install-deps.sh)" % tool)
            return False
    env = private_env(root)
    radicale_port, marionette_port = free_port(), free_port()
    radicale = start_radicale(root, radicale_port)
    thunderbird = None
    try:
        fill_radicale(radicale_port)
        profile = first_start(env, root)
        print("profile: %s" % os.path.relpath(profile, env["HOME"]), flush=True)
        team_file = os.path.join(env["HOME"], "Calendars", "team.ics")
        write_vdir(os.path.dirname(team_file), {"team.ics": TEAM["team.ics"]})
        user_js(profile, radicale_port, radicale_port, team_file, marionette_port)
        log = open(os.path.join(root, "thunderbird.log"), "w")
        thunderbird = subprocess.Popen(
            ["thunderbird", "--headless", "--marionette", "-remote-allow-system-access"],
            env=thunderbird_env(env), stdout=log, stderr=log)
        began = time.monotonic()
        remote = Marionette(marionette_port, began + 120)
        for cal_id, title, _, files, _ in CALENDARS:
            if title == "Home":
                for text in files.values():
                    check(remote.script(IMPORT, cal_id, text) == 1, "import into Home")
        # Thunderbird refreshes its cached calendars some seconds after it
        # starts: wait for both in its cache.
        want = {CALENDARS[0][0]: 7, CALENDARS[2][0]: 1}
        while time.monotonic() < began + 180:
            rows = cached(profile)
            if all(rows.get(k, 0) >= n for k, n in want.items()):
                break
            time.sleep(1)
        print("cache filled after %.0f s: %s" % (time.monotonic() - began, cached(profile)),
              flush=True)
        expected = run_datewise(datewise, root, "vdir", env, "links\n", vdirs(root))
        check(len(expected["events"]) >= 10, "the vdir answer holds the fixture's events")
        # What a plain reader meets while Thunderbird runs.
        plain = sqlite3.connect("file:%s?mode=ro" % os.path.join(profile, "calendar-data",
                                                                 "local.sqlite"), uri=True)
        try:
            plain.execute("SELECT count(*) FROM cal_events").fetchone()
            check(False, "Thunderbird holds its database locked while it runs")
        except sqlite3.OperationalError as e:
            check("locked" in str(e), "a plain read-only open: %s" % e)
        finally:
            plain.close()
        check(not os.path.exists(os.path.join(profile, "calendar-data", "local.sqlite-shm")),
              "the plain reader left nothing behind")
        compare(datewise, root, env, profile, "running", expected)
        # An event added a moment before, still in Thunderbird's WAL.
        check(remote.script(IMPORT, CALENDARS[4][0], ADDED) == 1, "import while running")
        wal = os.path.join(profile, "calendar-data", "local.sqlite-wal")
        check(os.path.exists(wal) and os.path.getsize(wal) > 0,
              "the event just added is in Thunderbird's WAL")
        compare(datewise, root, env, profile, "added", expected, extra=("Added while running",))
        remote.call("Marionette:Quit", {"flags": ["eForceQuit"]})
        thunderbird.wait(timeout=60)
        compare(datewise, root, env, profile, "stopped", expected, extra=("Added while running",))
        # The same once more through the index it kept.
        compare(datewise, root, env, profile, "stopped again", expected,
                extra=("Added while running",))
    finally:
        if thunderbird:
            stop(thunderbird)
        stop(radicale)
    return True


def writer(datewise, root):
    """The same comparison over a profile of the test's own writer, held
    open as Thunderbird holds it while the answer is asked for."""
    env = private_env(root)
    calendars = [(cal_id, title, list(files.values())) for cal_id, title, _, files, _ in
                 CALENDARS if title in ("Work", "Home")]
    profile = tbprofile.write_profile(env["HOME"], calendars)
    global EXPECTED
    EXPECTED = {"Work": "local", "Home": "local"}
    expected = run_datewise(datewise, root, "vdir", env, "links\n", vdirs(root))
    db = sqlite3.connect(os.path.join(profile, "calendar-data", "local.sqlite"),
                         isolation_level=None)
    db.execute("PRAGMA locking_mode=EXCLUSIVE")
    db.execute("PRAGMA wal_autocheckpoint=0")
    db.execute("BEGIN IMMEDIATE")
    db.execute("COMMIT")
    compare(datewise, root, env, profile, "held", expected)
    tbprofile.fill(db, CALENDARS[4][0], [ADDED])
    compare(datewise, root, env, profile, "added", expected, extra=("Added while running",))
    db.close()
    compare(datewise, root, env, profile, "closed", expected, extra=("Added while running",))
    return True


def private_env(root):
    home = os.path.join(root, "home")
    os.makedirs(home, mode=0o700, exist_ok=True)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("DBUS_", "XDG_", "DATEWISE_", "MOZ_"))}
    env.update({"HOME": home, "TZ": TZ, "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                "XDG_CONFIG_HOME": os.path.join(home, ".config")})
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def main():
    group, datewise = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="thunderbird-e2e-")
    try:
        ran = application(datewise, root) if group == "Application" else writer(datewise, root)
        if not ran:
            return 1
    finally:
        if not failures:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("kept for a look: " + root)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
