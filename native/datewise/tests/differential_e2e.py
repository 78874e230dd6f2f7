#!/usr/bin/env python3
"""datewise against a second implementation of iCalendar recurrence.

Generates calendars in the shapes that Outlook/Exchange, Google and Apple
write (their VTIMEZONE styles, Windows zone names, folded lines, all-day
events, series with EXDATEs, overrides, UNTIL and COUNT), runs the built
`datewise --events` over a store holding them with the process in two time
zones, computes the same occurrences with python-icalendar and
recurring-ical-events, and compares the starts, ends and titles.

    differential_e2e.py DATEWISE [--seed N] [--keep DIR]

Seeded and deterministic. Needs Debian's python3-icalendar and
python3-recurring-ical-events for the system's interpreter; run under another
interpreter, it starts itself again under /usr/bin/python3.
"""
import argparse
import calendar
import collections
import datetime
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

try:
    import icalendar
    import recurring_ical_events
    from dateutil import rrule
except ImportError:
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise
from zoneinfo import ZoneInfo

PROCESS_ZONES = ["Europe/Berlin", "America/New_York"]
# Each window at most four years long, so that datewise does not shorten it.
WINDOWS = [(datetime.datetime(y, 1, 1), datetime.datetime(y + 3, 1, 1))
           for y in (2016, 2019, 2022, 2025)]
FIRST_YEAR, LAST_YEAR = 2016, 2026
RACY_SECONDS = 3.5  # past the store index's window for files just written

# Where datewise is known to depart from RFC 5545 and from what the major
# clients show, on shapes the generator keeps: a number for each, and the
# shape's tag. Events of a tagged series are left out of the strict
# comparison (for number 1, only their titles). None at present: the folds
# inside UTF-8 characters ("split-fold"), the all-day overrides named by a
# DATE-TIME ("allday-dt-rid") and the twin overrides ("twin-override") that
# once differed are compared strictly now.
KNOWN_DIFFERENCES = {}

# The zones used, with the rules in force over the generated years: standard
# and daylight offsets, their names, and (month, BYDAY, local time) of the
# change to daylight time and back.
ZONES = {
    "Europe/Berlin": ("W. Europe Standard Time", "+0100", "+0200", "CET", "CEST",
                      (3, "-1SU", "020000"), (10, "-1SU", "030000")),
    "Europe/London": ("GMT Standard Time", "+0000", "+0100", "GMT", "BST",
                      (3, "-1SU", "010000"), (10, "-1SU", "020000")),
    "America/New_York": ("Eastern Standard Time", "-0500", "-0400", "EST", "EDT",
                         (3, "2SU", "020000"), (11, "1SU", "020000")),
    "America/Los_Angeles": ("Pacific Standard Time", "-0800", "-0700", "PST", "PDT",
                            (3, "2SU", "020000"), (11, "1SU", "020000")),
    "Australia/Sydney": ("AUS Eastern Standard Time", "+1000", "+1100", "AEST", "AEDT",
                         (10, "1SU", "020000"), (4, "1SU", "030000")),
    "Asia/Tokyo": ("Tokyo Standard Time", "+0900", None, "JST", None, None, None),
    "Asia/Kolkata": ("India Standard Time", "+0530", None, "IST", None, None, None),
}
DST_ZONES = [z for z, v in ZONES.items() if v[2] is not None]

TITLES = [
    "Weekly sync", "Design review", "1:1 Priya / Jonas", "Budget check-in, Q3",
    "Incident review; follow-ups", "Roadmap planning",
    "Abstimmung über Maßnahmen zur Qualitätssicherung im Projekt Übergabe",
    "Réunion d'équipe — préparation du trimestre et revue des priorités",
    "週次定例ミーティング（プロダクト開発チーム）進捗確認と課題の共有",
    "Kundentermin: Überprüfung der Änderungsanträge für größere Lieferungen",
    "Planificación — revisión de métricas y próximos pasos del equipo",
]
ALLDAY_TITLES = ["Conference", "Offsite", "Out of office", "Feiertag", "Urlaub – Öland",
                 "Trash day", "Birthday: Zoë"]
WEEKDAYS = ["MO", "TU", "WE", "TH", "FR"]


def nth_weekday(year, month, byday):
    """The day of `month` that BYDAY ("2SU", "-1SU") names."""
    n, weekday = int(byday[:-2]), ["MO", "TU", "WE", "TH", "FR", "SA", "SU"].index(byday[-2:])
    days = [d for d in range(1, calendar.monthrange(year, month)[1] + 1)
            if calendar.weekday(year, month, d) == weekday]
    return datetime.date(year, month, days[n - 1 if n > 0 else n])


def stamp(t):
    if isinstance(t, datetime.datetime):
        return t.strftime("%Y%m%dT%H%M%S")
    return t.strftime("%Y%m%d")


def escape(text):
    return text.replace("\\", "\\\\").replace(";", "\\;").replace(",", "\\,")


def fold(line, inside_characters):
    """Folds at 75 octets. Outlook cuts anywhere, also inside a UTF-8
    character; the others cut between characters. Returns the folded bytes
    and whether a character was cut."""
    data = line.encode("utf-8")
    out, cut_inside = [], False
    first = True
    while len(data) > (75 if first else 74):
        cut = 75 if first else 74
        if not inside_characters:
            while cut > 0 and (data[cut] & 0xC0) == 0x80:
                cut -= 1
        elif (data[cut] & 0xC0) == 0x80:
            cut_inside = True
        out.append(data[:cut])
        data = data[cut:]
        first = False
    out.append(data)
    return b"\r\n ".join(out) + b"\r\n", cut_inside


class Writer:
    """The lines of one calendar file."""

    def __init__(self, outlook):
        self.outlook = outlook
        self.lines = []
        self.cut_inside = False

    def add(self, line):
        data, cut = fold(line, self.outlook)
        self.cut_inside |= cut
        self.lines.append(data)

    def text(self):
        return b"".join(self.lines)


# ---- VTIMEZONE styles -------------------------------------------------------

def google_vtimezone(zone):
    _, std, dst, sname, dname, to_dst, to_std = ZONES[zone]
    lines = ["BEGIN:VTIMEZONE", "TZID:" + zone, "X-LIC-LOCATION:" + zone]
    if dst is None:
        return lines + ["BEGIN:STANDARD", "TZOFFSETFROM:" + std, "TZOFFSETTO:" + std,
                        "TZNAME:" + sname, "DTSTART:19700101T000000", "END:STANDARD",
                        "END:VTIMEZONE"]
    for kind, (month, byday, at), offsets, name in (
            ("DAYLIGHT", to_dst, (std, dst), dname), ("STANDARD", to_std, (dst, std), sname)):
        lines += ["BEGIN:" + kind, "TZOFFSETFROM:" + offsets[0], "TZOFFSETTO:" + offsets[1],
                  "TZNAME:" + name,
                  "DTSTART:%sT%s" % (stamp(nth_weekday(1970, month, byday)), at),
                  "RRULE:FREQ=YEARLY;BYMONTH=%d;BYDAY=%s" % (month, byday), "END:" + kind]
    return lines + ["END:VTIMEZONE"]


def apple_vtimezone(zone):
    _, std, dst, sname, dname, to_dst, to_std = ZONES[zone]
    lines = ["BEGIN:VTIMEZONE", "TZID:" + zone]
    if dst is None:
        return lines + ["BEGIN:STANDARD", "TZOFFSETFROM:" + std, "DTSTART:19510901T000000",
                        "TZNAME:" + sname, "TZOFFSETTO:" + std, "END:STANDARD", "END:VTIMEZONE"]
    since = {"Europe/Berlin": 1996, "Europe/London": 1996, "Australia/Sydney": 2008}.get(zone, 2007)
    for kind, (month, byday, at), offsets, name in (
            ("DAYLIGHT", to_dst, (std, dst), dname), ("STANDARD", to_std, (dst, std), sname)):
        lines += ["BEGIN:" + kind, "TZOFFSETFROM:" + offsets[0],
                  "RRULE:FREQ=YEARLY;BYMONTH=%d;BYDAY=%s" % (month, byday),
                  "DTSTART:%sT%s" % (stamp(nth_weekday(since, month, byday)), at),
                  "TZNAME:" + name, "TZOFFSETTO:" + offsets[1], "END:" + kind]
    return lines + ["END:VTIMEZONE"]


def outlook_vtimezone(zone, tzid):
    _, std, dst, _, _, to_dst, to_std = ZONES[zone]
    lines = ["BEGIN:VTIMEZONE", "TZID:" + tzid]
    if dst is None:
        return lines + ["BEGIN:STANDARD", "DTSTART:16010101T000000", "TZOFFSETFROM:" + std,
                        "TZOFFSETTO:" + std, "END:STANDARD", "BEGIN:DAYLIGHT",
                        "DTSTART:16010101T000000", "TZOFFSETFROM:" + std, "TZOFFSETTO:" + std,
                        "END:DAYLIGHT", "END:VTIMEZONE"]
    for kind, (month, byday, at), offsets in (
            ("STANDARD", to_std, (dst, std)), ("DAYLIGHT", to_dst, (std, dst))):
        lines += ["BEGIN:" + kind, "DTSTART:16010101T" + at, "TZOFFSETFROM:" + offsets[0],
                  "TZOFFSETTO:" + offsets[1],
                  "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=%s;BYMONTH=%d" % (byday, month),
                  "END:" + kind]
    return lines + ["END:VTIMEZONE"]


def truncated_vtimezone(zone):
    """A definition cut down to the years from 2018 on, as some libraries
    write them: dates before it are read in the zone of that name."""
    _, std, dst, sname, dname, to_dst, to_std = ZONES[zone]
    lines = ["BEGIN:VTIMEZONE", "TZID:" + zone, "X-LIC-LOCATION:" + zone]
    # Northern zones only: standard time from the autumn of 2018 on, daylight
    # time from the spring of 2019 on.
    for year, kind, (month, byday, at), offsets, name in (
            (2018, "STANDARD", to_std, (dst, std), sname),
            (2019, "DAYLIGHT", to_dst, (std, dst), dname)):
        day = nth_weekday(year, month, byday)
        lines += ["BEGIN:" + kind, "TZNAME:" + name, "DTSTART:%sT%s" % (stamp(day), at),
                  "TZOFFSETFROM:" + offsets[0], "TZOFFSETTO:" + offsets[1],
                  "RRULE:FREQ=YEARLY;BYMONTH=%d;BYDAY=%s" % (month, byday), "END:" + kind]
    return lines + ["END:VTIMEZONE"]


# ---- events -------------------------------------------------------------------

class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.tags = collections.defaultdict(set)  # UID: shape tags
        self.last_day = datetime.date(LAST_YEAR, 10, 1)  # of a first occurrence
        self.shapes = {}  # UID: what the generator made, for the report
        self.definition = ""  # the file's VTIMEZONE, for the report

    def uid(self, style):
        r = self.rng
        if style == "outlook":
            return "040000008200E00074C5B7101A82E008000000%032X" % r.getrandbits(128)
        if style == "google":
            return "%026x@google.com" % r.getrandbits(104)
        if style == "thunderbird":
            return "%08x-%04x-%04x-%04x-%012x" % (r.getrandbits(32), r.getrandbits(16),
                                                 r.getrandbits(16), r.getrandbits(16),
                                                 r.getrandbits(48))
        return "%08X-%04X-%04X-%04X-%012X" % (r.getrandbits(32), r.getrandbits(16),
                                             r.getrandbits(16), r.getrandbits(16),
                                             r.getrandbits(48))

    def day(self):
        start = datetime.date(FIRST_YEAR, 1, 15).toordinal()
        end = self.last_day.toordinal()
        return datetime.date.fromordinal(self.rng.randint(start, end))

    def title(self):
        return self.rng.choice(TITLES)

    def timed(self):
        """A start and a length. Times are kept out of the hours that a change
        back from daylight time repeats: pytz, under python-icalendar, reads a
        repeated time as its second occurrence, RFC 5545 as its first."""
        d = self.day()
        r = self.rng
        start = datetime.datetime(d.year, d.month, d.day, r.randint(7, 19), r.choice([0, 15, 30, 45]))
        if r.random() < 0.08:  # into the night, up to midnight
            return start.replace(hour=22), datetime.timedelta(minutes=r.choice([30, 60, 120]))
        return start, datetime.timedelta(minutes=r.choice([15, 30, 30, 45, 60, 60, 90, 180]))

    def rule(self, allday, outlook):
        """An RRULE without its end."""
        r = self.rng
        kind = r.choice(["weekly", "weekly", "weekly", "daily", "monthly-day", "monthly-pos"])
        if allday:
            kind = r.choice(["weekly", "yearly", "monthly-day"])
        parts = {"weekly": "FREQ=WEEKLY;INTERVAL=%d;BYDAY=%s" % (
                     r.choice([1, 1, 2]), ",".join(sorted(r.sample(WEEKDAYS, r.choice([1, 1, 2])),
                                                          key=WEEKDAYS.index))),
                 "daily": "FREQ=DAILY",
                 "monthly-day": "FREQ=MONTHLY;BYMONTHDAY=%d" % r.randint(1, 28),
                 "monthly-pos": "FREQ=MONTHLY;BYDAY=%s" % r.choice(["2TU", "1MO", "-1FR", "3WE"]),
                 "yearly": "FREQ=YEARLY"}[kind]
        if outlook and kind == "weekly":
            parts += ";WKST=SU"
        return parts

    @staticmethod
    def on_rule(parts, start):
        """The first occurrence of the rule from `start` on. A DTSTART that is
        not one of the rule's occurrences is an occurrence of its own in RFC
        5545 and counts towards COUNT; dateutil leaves it out of the count, so
        the generator keeps DTSTART on the rule."""
        return rrule.rrulestr("RRULE:" + parts, dtstart=start)[0]

    def series_times(self, parts, start, until=None, count=None):
        text = "RRULE:" + parts + (";COUNT=%d" % count if count else "")
        if until is not None:
            text += ";UNTIL=" + stamp(until)
        rule = rrule.rrulestr(text, dtstart=start)
        return list(rule)

    def event(self, style, writer, zone_tzid, zone, kinds):
        """One series or single event with its overrides, written to `writer`."""
        r = self.rng
        kind = r.choice(kinds)
        uid = self.uid(style)
        self.shapes[uid] = "%s %s in %s (%s)" % (style, kind, zone, self.definition)
        common = ["UID:" + uid, "DTSTAMP:20240101T000000Z"]
        summary = ("SUMMARY;LANGUAGE=de-de:" if style == "outlook" else "SUMMARY:")
        if kind in ("allday", "allday-series"):
            return self.allday(style, writer, uid, common, summary, kind == "allday-series", zone)
        if kind == "gap":
            return self.gap(writer, uid, common, summary, zone_tzid, zone)
        floating = kind == "floating"
        start, length = self.timed()
        parts = None
        if kind != "single":
            parts = self.rule(False, style == "outlook")
            start = self.on_rule(parts, start)

        def at(t):
            return (":" if floating else ";TZID=%s:" % zone_tzid) + stamp(t)
        lines = common + ["DTSTART" + at(start), "DTEND" + at(start + length)]
        title = self.title()
        if kind == "single":
            self.emit(writer, lines + [summary + escape(title)], uid)
            return
        occurrences, ending = self.ending(parts, start, floating, zone)
        lines.append("RRULE:" + parts + ending)
        excluded = r.sample(occurrences[1:], min(len(occurrences) - 1, r.choice([0, 0, 1, 2])))
        for t in excluded:
            lines.append("EXDATE" + at(t))
        self.emit(writer, lines + [summary + escape(title)], uid)
        rest = [t for t in occurrences[1:] if t not in excluded]
        for t in r.sample(rest, min(len(rest), r.choice([0, 0, 1, 2]))):
            moved = t + datetime.timedelta(hours=r.choice([-26, -3, 1, 2, 24, 49]))
            override = ["UID:" + uid, "DTSTAMP:20240101T000000Z", "RECURRENCE-ID" + at(t),
                        "DTSTART" + at(moved), "DTEND" + at(moved + length)]
            if style == "google" and r.random() < 0.2:
                # A server's second copy of the override, with a newer SEQUENCE.
                self.tags[uid].add("twin-override")
                self.emit(writer, override + ["SEQUENCE:2", summary + escape("Again: " + title)],
                          uid)
            elif style == "google" and r.random() < 0.3:
                override.append("STATUS:CANCELLED")  # how Google drops one occurrence
            self.emit(writer, override + ["SEQUENCE:1", summary + escape("Moved: " + title)], uid)

    def ending(self, parts, start, floating, zone):
        """COUNT, UNTIL in UTC, or no end; and the occurrences it gives."""
        r = self.rng
        choice = r.choice(["count", "until", "until", "none"])
        if choice == "count":
            count = r.randint(2, 40)
            return self.series_times(parts, start, count=count), ";COUNT=%d" % count
        if choice == "until":
            last = start + datetime.timedelta(days=r.randint(20, 500))
            last = last.replace(hour=23, minute=59, second=59)
            if floating:
                until = last
                text = stamp(last)
            else:
                # UNTIL in UTC: the end of the last day, read in the zone.
                aware = last.replace(tzinfo=ZoneInfo(zone))
                until_utc = aware.astimezone(datetime.timezone.utc).replace(tzinfo=None)
                until = last
                text = stamp(until_utc) + "Z"
            return self.series_times(parts, start, until=until), ";UNTIL=" + text
        horizon = datetime.datetime(LAST_YEAR + 1, 12, 31)
        return self.series_times(parts, start, until=horizon), ""

    def allday(self, style, writer, uid, common, summary, series, zone):
        """An all-day event, always with its DTEND: without one,
        recurring-ical-events makes it last no time, RFC 5545 one day."""
        r = self.rng
        first = self.day()
        days = r.choice([1, 1, 1, 2, 3]) if not series else 1
        lines = common + ["DTSTART;VALUE=DATE:" + stamp(first),
                          "DTEND;VALUE=DATE:" + stamp(first + datetime.timedelta(days=days))]
        if style == "outlook":
            lines.append("X-MICROSOFT-CDO-ALLDAYEVENT:TRUE")
        title = r.choice(ALLDAY_TITLES)
        if not series:
            self.emit(writer, lines + [summary + escape(title), "TRANSP:TRANSPARENT"], uid)
            return
        parts = self.rule(True, style == "outlook")
        start = self.on_rule(parts, datetime.datetime(first.year, first.month, first.day))
        first = start.date()
        lines = common + ["DTSTART;VALUE=DATE:" + stamp(first),
                          "DTEND;VALUE=DATE:" + stamp(first + datetime.timedelta(days=1))]
        if style == "outlook":
            lines.append("X-MICROSOFT-CDO-ALLDAYEVENT:TRUE")
        if r.random() < 0.5:
            count = r.randint(2, 30)
            occurrences = self.series_times(parts, start, count=count)
            lines.append("RRULE:%s;COUNT=%d" % (parts, count))
        else:
            last = start + datetime.timedelta(days=r.randint(30, 700))
            occurrences = self.series_times(parts, start, until=last)
            lines.append("RRULE:%s;UNTIL=%s" % (parts, stamp(last.date())))
        excluded = r.sample(occurrences[1:], min(len(occurrences) - 1, r.choice([0, 1])))
        for t in excluded:
            lines.append("EXDATE;VALUE=DATE:" + stamp(t.date()))
        self.emit(writer, lines + [summary + escape(title)], uid)
        rest = [t for t in occurrences[1:] if t not in excluded]
        for t in r.sample(rest, min(len(rest), r.choice([0, 1]))):
            moved = (t + datetime.timedelta(days=1)).date()
            if style == "outlook":
                # Exchange names the occurrence by a midnight in the series'
                # zone as it sees it.
                rid = "RECURRENCE-ID;TZID=%s:%s" % (ZONES[zone][0], stamp(t))
                self.tags[uid].add("allday-dt-rid")
            elif style == "google" and r.random() < 0.5:
                rid = "RECURRENCE-ID:%sZ" % stamp(t)
                self.tags[uid].add("allday-dt-rid")
            else:
                rid = "RECURRENCE-ID;VALUE=DATE:" + stamp(t.date())
            self.emit(writer, ["UID:" + uid, "DTSTAMP:20240101T000000Z", rid,
                               "DTSTART;VALUE=DATE:" + stamp(moved),
                               "DTEND;VALUE=DATE:" + stamp(moved + datetime.timedelta(days=1)),
                               "SEQUENCE:1", summary + escape(title + " (moved)")], uid)

    def gap(self, writer, uid, common, summary, tzid, zone):
        """A meeting at a time that the change to daylight time skips, alone
        or as the first of a daily series."""
        r = self.rng
        month, byday, at = ZONES[zone][5]
        day = nth_weekday(r.randint(FIRST_YEAR, LAST_YEAR), month, byday)
        hour = int(at[:2])
        start = datetime.datetime(day.year, day.month, day.day, hour, 30) - \
            datetime.timedelta(days=r.choice([0, 0, 2]))
        lines = common + ["DTSTART;TZID=%s:%s" % (tzid, stamp(start)),
                          "DTEND;TZID=%s:%s" % (tzid, stamp(start + datetime.timedelta(hours=1)))]
        if r.random() < 0.5:
            lines.append("RRULE:FREQ=DAILY;COUNT=5")
        self.emit(writer, lines + [summary + escape("Early call " + self.title())], uid)

    def emit(self, writer, lines, uid):
        writer.cut_inside = False
        writer.add("BEGIN:VEVENT")
        for line in lines:
            writer.add(line)
            if writer.cut_inside and line.startswith("SUMMARY"):
                self.tags[uid].add("split-fold")
            writer.cut_inside = False
        writer.add("END:VEVENT")


def calendar_head(writer, prodid, extra=()):
    for line in ["BEGIN:VCALENDAR", "PRODID:" + prodid, "VERSION:2.0"] + list(extra):
        writer.add(line)


def outlook_file(gen, zone):
    """An Exchange invitation: a VTIMEZONE under the zone's Windows name (or a
    misnamed one, or none), one series or meeting with its overrides."""
    w = Writer(outlook=True)
    calendar_head(w, "Microsoft Exchange Server 2010", ["METHOD:REQUEST"])
    tzid = ZONES[zone][0]
    variant = gen.rng.random()
    gen.definition = ["misnamed VTIMEZONE", "no VTIMEZONE", "Windows-named VTIMEZONE"][
        (variant >= 0.15) + (variant > 0.25)]
    if variant < 0.15:
        for line in outlook_vtimezone(zone, tzid + ":"):  # a TZID that names nothing
            w.add(line)
    elif variant > 0.25:
        for line in outlook_vtimezone(zone, tzid):
            w.add(line)
    kinds = ["single", "series", "series", "allday", "allday-series"]
    if zone in DST_ZONES:
        kinds.append("gap")
    for _ in range(gen.rng.choice([1, 1, 2])):
        gen.event("outlook", w, tzid, zone, kinds)
    w.add("END:VCALENDAR")
    return w.text()


def apple_file(gen, zone):
    """An event as a CalDAV server keeps it for Apple's clients; now and then
    a floating one, or one in a zone that a library cut short."""
    w = Writer(outlook=False)
    calendar_head(w, "-//Apple Inc.//macOS 14.4//EN", ["CALSCALE:GREGORIAN"])
    kinds = ["single", "series", "series", "allday", "allday-series", "floating"]
    if zone in DST_ZONES:
        kinds.append("gap")
    truncated = zone in ("Europe/Berlin", "America/New_York") and gen.rng.random() < 0.25
    gen.definition = "VTIMEZONE from 2018 on" if truncated else "full VTIMEZONE"
    for line in truncated_vtimezone(zone) if truncated else apple_vtimezone(zone):
        w.add(line)
    if truncated:
        kinds = ["single", "series"]
        gen.last_day = datetime.date(2019, 6, 1)  # mostly before the cut
    gen.event("apple", w, zone, zone, kinds)
    gen.last_day = datetime.date(LAST_YEAR, 10, 1)
    w.add("END:VCALENDAR")
    return w.text()


def thunderbird_file(gen, zone):
    """An event as Thunderbird wrote them for years: the zone's name after the
    registry's prefix, with a VTIMEZONE of that name. (Without the VTIMEZONE,
    python-icalendar reads such a TZID as floating, or as whatever definition
    of that name it parsed last: that shape is left to the zone tests.)"""
    w = Writer(outlook=False)
    calendar_head(w, "-//Mozilla.org/NONSGML Mozilla Calendar V1.1//EN")
    tzid = "/mozilla.org/20070129_1/" + zone
    gen.definition = "prefixed VTIMEZONE"
    for line in google_vtimezone(zone):
        w.add(tzid.join(line.split(zone, 1)) if line.startswith("TZID:") else line)
    kinds = ["single", "series", "series", "allday"]
    gen.event("thunderbird", w, tzid, zone, kinds)
    w.add("END:VCALENDAR")
    return w.text()


def google_file(gen, count):
    """A Google export: one file, every zone it uses, then every event."""
    w = Writer(outlook=False)
    calendar_head(w, "-//Google Inc//Google Calendar 70.9054//EN",
                  ["CALSCALE:GREGORIAN", "METHOD:PUBLISH", "X-WR-CALNAME:Team",
                   "X-WR-TIMEZONE:Europe/Berlin"])
    zones = sorted(ZONES)
    gen.definition = "full VTIMEZONE"
    for zone in zones:
        for line in google_vtimezone(zone):
            w.add(line)
    for _ in range(count):
        zone = gen.rng.choice(zones)
        kinds = ["single", "series", "series", "allday", "allday-series"]
        if zone in DST_ZONES:
            kinds.append("gap")
        gen.event("google", w, zone, zone, kinds)
    w.add("END:VCALENDAR")
    return w.text()


def write_store(root, seed):
    gen = Generator(seed)
    os.makedirs(os.path.join(root, "calendars", "exchange"))
    os.makedirs(os.path.join(root, "calendars", "icloud"))
    os.makedirs(os.path.join(root, "calendars", "thunderbird"))
    with open(os.path.join(root, "access"), "w") as f:
        f.write("granted\n")
    zones = sorted(ZONES)
    files = {}
    for i in range(40):
        files["calendars/exchange/%03d.ics" % i] = outlook_file(gen, gen.rng.choice(zones))
    for i in range(60):
        files["calendars/icloud/%03d.ics" % i] = apple_file(gen, gen.rng.choice(zones))
    for i in range(15):
        files["calendars/thunderbird/%03d.ics" % i] = thunderbird_file(gen, gen.rng.choice(zones))
    files["calendars/google.ics"] = google_file(gen, 100)
    for path, data in files.items():
        with open(os.path.join(root, path), "wb") as f:
            f.write(data)
    return files, gen.tags, gen.shapes


# ---- the second implementation --------------------------------------------------

def unfold(data):
    """Unfolds at the byte level, as RFC 5545 asks: python-icalendar decodes
    before it unfolds, and so loses a character that a fold cuts."""
    return data.replace(b"\r\n ", b"").replace(b"\r\n\t", b"")


def reference_occurrences(data):
    """(UID, start, end, title) of each occurrence, with the starts and ends
    as python values: aware datetimes, naive (floating) ones, or dates."""
    cal = icalendar.Calendar.from_ical(unfold(data))
    # UnfoldableCalendar directly: recurring_ical_events.of() first moves UTC
    # and floating times into X-WR-TIMEZONE, which RFC 5545 does not know.
    # Well beyond the windows, which this span reads in each event's zone.
    span = (datetime.datetime(FIRST_YEAR - 1, 1, 1), datetime.datetime(LAST_YEAR + 3, 1, 1))
    out = []
    for event in recurring_ical_events.UnfoldableCalendar(cal).between(*span):
        if str(event.get("STATUS", "")).upper() == "CANCELLED":
            continue  # datewise leaves canceled events out of its records
        title = str(event.get("SUMMARY", "")).strip()
        out.append((str(event["UID"]), event["DTSTART"].dt, event["DTEND"].dt, title))
    return out


def instant_ms(value, zone):
    """Milliseconds since 1970 of a python start or end, with dates and
    floating times read in the process's zone (the first of two readings of a
    repeated time, the offset before a skipped one: fold=0)."""
    if not isinstance(value, datetime.datetime):
        value = datetime.datetime(value.year, value.month, value.day)
    if value.tzinfo is None:
        value = value.replace(tzinfo=ZoneInfo(zone), fold=0)
    return int(value.timestamp() * 1000)


def overlaps(start, end, window):
    lo, hi = window
    if end > start:
        return start < hi and end > lo
    return lo <= start < hi


# ---- datewise ---------------------------------------------------------------------

def datewise_occurrences(binary, store, zone, window, cache, no_index):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": zone, "HOME": store,
           "DATEWISE_STORE": store, "XDG_CACHE_HOME": cache, "LC_ALL": "C"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    if no_index:
        env["DATEWISE_NO_INDEX"] = "1"
    args = [binary, "--events", "--from-ms=%d" % window[0], "--to-ms=%d" % window[1]]
    proc = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120)
    if proc.returncode != 0 or proc.stderr:
        raise SystemExit("datewise failed (exit %d): %s" % (proc.returncode, proc.stderr[:500]))
    out = []
    for e in json.loads(proc.stdout)["events"]:
        out.append((e["id"].rsplit("@", 1)[0], e["start"], e["end"], e["title"]))
    return out


def window_ms(window):
    return tuple(calendar.timegm(t.timetuple()) * 1000 for t in window)


def compare(expected, actual, tags, seen, label):
    """Counts of both sides after setting the known differences aside; the
    lines that still differ."""
    tolerated = {item: tag for item, tag in KNOWN_DIFFERENCES.items()}

    def split(rows):
        strict, loose = collections.Counter(), collections.defaultdict(collections.Counter)
        for uid, start, end, title in rows:
            uid_tags = tags.get(uid, set())
            skipped = [item for item, tag in tolerated.items()
                       if tag in uid_tags and item != 1]
            if skipped:
                for item in skipped:
                    loose[item][(uid, start, end, title)] += 1
                continue
            if tolerated.get(1) in uid_tags:
                loose[1][(uid, start, end, title)] += 1
                title = None
            strict[(uid, start, end, title)] += 1
        return strict, loose

    want, want_loose = split(expected)
    got, got_loose = split(actual)
    for item in tolerated:
        if want_loose[item] != got_loose[item]:
            seen[item] += 1
    problems = []
    for verb, rows in (("misses", want - got), ("adds", got - want)):
        for row in sorted(rows.elements(), key=str):
            problems.append((row[0], "%s: datewise %s %s" % (label, verb, describe(row))))
    return sum(want.values()), problems


def describe(row):
    uid, start, end, title = row
    fmt = "%Y-%m-%dT%H:%M:%SZ"
    return "%s %s..%s %r" % (uid, datetime.datetime.utcfromtimestamp(start / 1000).strftime(fmt),
                              datetime.datetime.utcfromtimestamp(end / 1000).strftime(fmt), title)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("datewise")
    parser.add_argument("--seed", type=int, default=14)
    parser.add_argument("--keep", help="write the store here and keep it")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="datewise-differential-")
    try:
        store = args.keep or os.path.join(work, "store")
        if args.keep:
            shutil.rmtree(store, ignore_errors=True)
        files, tags, shapes = write_store(store, args.seed)
        written = time.monotonic()
        reference = []
        for path in sorted(files):
            reference.extend(reference_occurrences(files[path]))
        # Files changed within the last seconds are read again on every run;
        # older ones are answered from the digests the first run stores, and
        # that path is compared too (the second zone reads every file).
        time.sleep(max(0.0, RACY_SECONDS - (time.monotonic() - written)))
        compared, problems = 0, []
        seen = collections.Counter()
        events = sum(data.count(b"BEGIN:VEVENT") for data in files.values())
        for n, zone in enumerate(PROCESS_ZONES):
            for window in WINDOWS:
                ms = window_ms(window)
                expected = []
                for uid, start, end, title in reference:
                    s, e = instant_ms(start, zone), instant_ms(end, zone)
                    if overlaps(s, e, ms):
                        expected.append((uid, s, e, title))
                actual = datewise_occurrences(args.datewise, store, zone, ms,
                                              os.path.join(work, "cache"), no_index=n == 1)
                label = "TZ=%s %s..%s" % (zone, window[0].date(), window[1].date())
                count, found = compare(expected, actual, tags, seen, label)
                compared += count
                problems += found
        by_series = collections.defaultdict(list)
        for uid, line in problems:
            by_series[uid].append(line)
        for uid, lines in sorted(by_series.items()):
            print("%s, %s: %d differences, such as\n  %s"
                  % (uid, shapes.get(uid, "?"), len(lines), "\n  ".join(lines[:3])))
        print("%d events in %d files, %d occurrences compared in %d zones"
              % (events, len(files), compared, len(PROCESS_ZONES)))
        for item, tag in sorted(KNOWN_DIFFERENCES.items()):
            uids = sum(1 for t in tags.values() if tag in t)
            print("known difference, item %d (%s): %d series, differing in %d of %d windows"
                  % (item, tag, uids, seen[item], len(PROCESS_ZONES) * len(WINDOWS)))
        if problems:
            print("%d differences in %d series" % (len(problems), len(by_series)))
            return 1
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
