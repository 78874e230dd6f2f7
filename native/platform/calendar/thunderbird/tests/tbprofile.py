"""Writes a Thunderbird profile the way Thunderbird lays it out, for tests
and benchmarks: profiles.ini (with the empty Default=1 decoy a first start
leaves beside the real profile), prefs.js with the calendar registry, and
calendar-data/local.sqlite in Thunderbird's storage schema (version 23,
taken from ThunderbirdFixture.h) holding the events of iCalendar texts.

    write_profile(home, [(calendar_id, name, [ics_text, ...]), ...])
"""
import os
import re
import sqlite3
from datetime import date, datetime, timezone
from zoneinfo import ZoneInfo

HERE = os.path.dirname(os.path.abspath(__file__))
ALLDAY, RECURRING, EXCEPTIONS, ATTENDEES, PROPERTIES = 8, 16, 32, 2, 4
PROFILE = "k7ab12cd.default-release"


def schema():
    with open(os.path.join(HERE, "ThunderbirdFixture.h")) as f:
        text = f.read()
    return text[text.index('R"sql(') + 6:text.index(')sql"')]


def content_lines(text):
    """The unfolded lines of an iCalendar text."""
    out = []
    for line in re.split(r"\r?\n", text):
        if line[:1] in (" ", "\t") and out:
            out[-1] += line[1:]
        elif line:
            out.append(line)
    return out


def split_line(line):
    """name, {param: value}, value of a content line."""
    quoted, cut = False, None
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        elif c == ":" and not quoted:
            cut = i
            break
    head, value = line[:cut], line[cut + 1:]
    parts = re.findall(r'(?:[^;"]|"[^"]*")+', head)
    params = {}
    for p in parts[1:]:
        k, _, v = p.partition("=")
        params[k.upper()] = v.strip('"')
    return parts[0].upper(), params, value


def unescape(value):
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) in "nN" else m.group(1), value)


def zone_definitions(text):
    """The text's VTIMEZONEs that name no IANA zone, by TZID, as Thunderbird
    keeps such a zone: its whole definition in the time's zone column."""
    out, current = {}, None
    for line in content_lines(text):
        if line.upper() == "BEGIN:VTIMEZONE":
            current = []
        if current is not None:
            current.append(line)
        if line.upper() == "END:VTIMEZONE" and current is not None:
            tzid = next(l[5:] for l in current if l.upper().startswith("TZID:"))
            try:
                ZoneInfo(tzid)
            except Exception:
                out[tzid] = "\r\n".join(current) + "\r\n"
            current = None
    return out


def fixed_offset(definition):
    """The offset of a zone definition with one observance, in seconds."""
    for line in content_lines(definition):
        if line.upper().startswith("TZOFFSETTO:"):
            v = line[11:]
            return (1 if v[0] == "+" else -1) * (int(v[1:3]) * 3600 + int(v[3:5]) * 60)
    return 0


def stored_time(params, value, zones=None):
    """(microseconds, tz column, is a date) of a DTSTART-like value."""
    if params.get("VALUE") == "DATE" or len(value) == 8:
        d = date(int(value[:4]), int(value[4:6]), int(value[6:8]))
        wall = datetime(d.year, d.month, d.day, tzinfo=timezone.utc)
        return int(wall.timestamp()) * 1000000, "floating", True
    wall = datetime.strptime(value[:15], "%Y%m%dT%H%M%S")
    if value.endswith("Z"):
        return int(wall.replace(tzinfo=timezone.utc).timestamp()) * 1000000, "UTC", False
    if "TZID" in params and params["TZID"] in (zones or {}):
        definition = zones[params["TZID"]]
        utc = wall.replace(tzinfo=timezone.utc).timestamp() - fixed_offset(definition)
        return int(utc) * 1000000, definition, False
    if "TZID" in params:
        tzid = params["TZID"]
        return int(wall.replace(tzinfo=ZoneInfo(tzid)).timestamp()) * 1000000, tzid, False
    return int(wall.replace(tzinfo=timezone.utc).timestamp()) * 1000000, "floating", False


def events_of(text):
    """The VEVENTs of a text, each a list of its own lines (alarms left out)."""
    events, current, depth = [], None, 0
    for line in content_lines(text):
        upper = line.upper()
        if upper == "BEGIN:VEVENT":
            current, depth = [], 0
        elif upper == "END:VEVENT" and current is not None:
            events.append(current)
            current = None
        elif current is not None:
            if upper.startswith("BEGIN:"):
                depth += 1
            elif upper.startswith("END:"):
                depth -= 1
            elif depth == 0:
                current.append(line)
    return events


def insert_event(db, cal_id, lines, overridden, zones):
    row = {"flags": 0}
    rid = (None, None)
    props, people, rules = [], [], []
    for line in lines:
        name, params, value = split_line(line)
        if name == "UID":
            row["id"] = value
        elif name == "SUMMARY":
            row["title"] = unescape(value)
        elif name == "STATUS":
            row["ical_status"] = value
        elif name in ("DTSTART", "DTEND"):
            micros, tz, is_date = stored_time(params, value, zones)
            key = "event_start" if name == "DTSTART" else "event_end"
            row[key], row[key + "_tz"] = micros, tz
            if is_date:
                row["flags"] |= ALLDAY
        elif name == "RECURRENCE-ID":
            micros, tz, is_date = stored_time(params, value, zones)
            rid = (micros, tz)
            if is_date:
                row["flags"] |= 512
        elif name in ("RRULE", "RDATE", "EXDATE", "EXRULE"):
            rules.append(line)
        elif name in ("ATTENDEE", "ORGANIZER"):
            people.append(line)
        elif name in ("DESCRIPTION", "LOCATION", "URL", "CATEGORIES") or name.startswith("X-"):
            props.append((name, params, value if name in ("URL", "CATEGORIES") else unescape(value)))
    uid = row["id"]
    if rules:
        row["flags"] |= RECURRING
    if rules and uid in overridden:
        row["flags"] |= EXCEPTIONS
    if people:
        row["flags"] |= ATTENDEES
    if props:
        row["flags"] |= PROPERTIES
    row["cal_id"], row["recurrence_id"], row["recurrence_id_tz"] = cal_id, rid[0], rid[1]
    db.execute("INSERT INTO cal_events(%s) VALUES(%s)" % (", ".join(row), ", ".join("?" * len(row))),
               list(row.values()))
    for line in rules:
        db.execute("INSERT INTO cal_recurrence(item_id, cal_id, icalString) VALUES(?, ?, ?)",
                   (uid, cal_id, line))
    for line in people:
        db.execute("INSERT INTO cal_attendees(item_id, recurrence_id, recurrence_id_tz, cal_id,"
                   " icalString) VALUES(?, ?, ?, ?, ?)", (uid, rid[0], rid[1], cal_id, line))
    for name, params, value in props:
        db.execute("INSERT INTO cal_properties(item_id, key, value, recurrence_id,"
                   " recurrence_id_tz, cal_id) VALUES(?, ?, ?, ?, ?, ?)",
                   (uid, name, value, rid[0], rid[1], cal_id))
        for k, v in params.items():
            db.execute("INSERT INTO cal_parameters(cal_id, item_id, recurrence_id,"
                       " recurrence_id_tz, key1, key2, value) VALUES(?, ?, ?, ?, ?, ?, ?)",
                       (cal_id, uid, rid[0], rid[1], name, k, v))


def fill(db, cal_id, texts):
    for text in texts:
        events = events_of(text)
        overridden = {split_line(l)[2] for e in events for l in e if l.upper().startswith("UID:")
                      and any(x.upper().startswith("RECURRENCE-ID") for x in e)}
        zones = zone_definitions(text)
        for lines in events:
            insert_event(db, cal_id, lines, overridden, zones)


def database(path):
    """A new database of Thunderbird's schema, held as Thunderbird holds it."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA locking_mode=EXCLUSIVE")
    db.execute("PRAGMA journal_mode=WAL")
    db.executescript(schema())
    return db


def profile_dir(home):
    return os.path.join(home, ".thunderbird", PROFILE)


def write_profile(home, calendars, extra_prefs=""):
    """A profile whose storage calendars hold `calendars`' events; its
    local.sqlite, closed (no -wal left, as after Thunderbird quits)."""
    root = os.path.join(home, ".thunderbird")
    profile = profile_dir(home)
    os.makedirs(os.path.join(profile, "calendar-data"), exist_ok=True)
    os.makedirs(os.path.join(root, "decoy.default"), exist_ok=True)
    with open(os.path.join(root, "profiles.ini"), "w") as f:
        f.write("[Profile1]\nName=default\nIsRelative=1\nPath=decoy.default\nDefault=1\n\n"
                "[Install4F96D1932A9F858E]\nDefault=%s\nLocked=1\n\n"
                "[Profile0]\nName=default-release\nIsRelative=1\nPath=%s\n\n"
                "[General]\nStartWithLastProfile=1\nVersion=2\n" % (PROFILE, PROFILE))
    with open(os.path.join(profile, "prefs.js"), "w") as f:
        f.write("// Mozilla User Preferences\n\n")
        f.write('user_pref("calendar.list.sortOrder", "%s");\n'
                % " ".join(c[0] for c in calendars))
        for cal_id, name, _ in calendars:
            for key, value in (("name", name), ("type", "storage"),
                               ("uri", "moz-storage-calendar://")):
                f.write('user_pref("calendar.registry.%s.%s", "%s");\n' % (cal_id, key, value))
        f.write(extra_prefs)
    db = database(os.path.join(profile, "calendar-data", "local.sqlite"))
    db.execute("BEGIN")
    for cal_id, _, texts in calendars:
        fill(db, cal_id, texts)
    db.execute("COMMIT")
    db.close()
    return profile
