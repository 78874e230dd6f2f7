#!/usr/bin/env python3
"""Runs the built datewise as the host application does, against store
directories of its own: exact standard output and error bytes, exit codes."""
import calendar
import concurrent.futures
import json
import os
import sys
import unittest

import storefixture
from storefixture import Store, ics, json_line

BINARY = None
GENERAL = b"usage: datewise --status | --request | --events --from-ms=N --to-ms=N\n"
EVENTS = b"usage: datewise --events --from-ms=N --to-ms=N\n"
DAY = calendar.timegm((2026, 3, 2, 0, 0, 0)) * 1000  # a Monday, 00:00 UTC
WINDOW = ["--from-ms=%d" % DAY, "--to-ms=%d" % (DAY + 86400000)]


def ms(hour, minute=0):
    return DAY + (hour * 60 + minute) * 60000


class DatewiseCase(unittest.TestCase):
    def store(self, **kwargs):
        store = Store(**kwargs)
        self.addCleanup(store.remove)
        return store

    def check(self, store, args, code, out=b"", err=b"", **env):
        result = storefixture.run(BINARY, args, store, **env)
        self.assertEqual(result[:3], (code, out, err), args)
        return result


class CommandLine(DatewiseCase):
    def test_modes_and_outcomes(self):
        # The table the unit test holds the program's logic to as well.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "modes.json")) as f:
            cases = json.load(f)["cases"]
        texts = {"@general": GENERAL, "@events": EVENTS,
                 "@granted": json_line({"status": "granted", "events": []})}

        def expected(text):
            return texts.get(text, text.encode("utf-8"))

        # Independent processes: run them side by side, check them in order.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(
                lambda case: storefixture.run(BINARY, case["args"],
                                              self.store(access=str(case["status"]))), cases))
        for case, result in zip(cases, results):
            with self.subTest(args=case["args"], status=case["status"]):
                self.assertEqual(result[:3],
                                 (case["code"], expected(case["out"]), expected(case["err"])))

    def test_status_words_and_a_missing_access_file(self):
        cases = [(None, b"not-determined\n"), ("granted", b"granted\n"),
                 ("restricted", b"restricted\n"), ("write-only", b"write-only\n"),
                 ("7", b"unknown\n"), ("maybe", b"unknown\n")]
        for access, out in cases:
            with self.subTest(access=access):
                self.check(self.store(access=access), ["--status"], 0, out)

    def test_marker_present_even_empty_stops_the_relaunch(self):
        store = self.store(access="granted")
        self.check(store, ["--disclaim", "--status"], 0, b"granted\n", DATEWISE_DISCLAIMED="")


class Events(DatewiseCase):
    def test_records_in_start_order(self):
        store = self.store(access="granted")
        store.collection("work", {
            "a.ics": ics(
                ["UID:standup", "DTSTART:20260302T093000Z", "DTEND:20260302T094500Z",
                 "SUMMARY:  Standup  ", "LOCATION:Room 4",
                 "DESCRIPTION:Join at https://meet.example/abc. Thanks",
                 "ORGANIZER;CN=Boss:mailto:Boss@Example.com",
                 "ATTENDEE;CN=Me;PARTSTAT=ACCEPTED:mailto:me@example.com",
                 "ATTENDEE;CUTYPE=ROOM:mailto:room@example.com",
                 "ATTENDEE;PARTSTAT=TENTATIVE:MAILTO:Ann%20Lee@Example.com"],
                ["UID:declined", "DTSTART:20260302T080000Z", "DTEND:20260302T083000Z",
                 "SUMMARY:Skipped", "ATTENDEE;PARTSTAT=DECLINED:mailto:me@example.com"],
                ["UID:canceled", "STATUS:CANCELLED", "DTSTART:20260302T081000Z",
                 "DTEND:20260302T082000Z", "SUMMARY:Gone"],
                ["UID:early", "DTSTART:20260302T070000Z", "DURATION:PT30M", "SUMMARY:Early",
                 "URL:https://zoom.example/j/1", "LOCATION:   "]),
        }, displayname="Work", kind="caldav")
        store.collection("home", {"b.ics": ics(
            ["UID:lunch", "DTSTART:20260302T093000Z", "DTEND:20260302T100000Z",
             "SUMMARY:Lunch"])}, read_only=True)
        calendar_work = {"calendar": "Work", "calendarKind": "caldav", "writable": True}
        expected = {"status": "granted", "events": [
            dict(calendar_work, id="early@%d" % ms(7), title="Early", start=ms(7),
                 end=ms(7, 30), allDay=False, attendees=[], location="   ",
                 joinUrl="https://zoom.example/j/1"),
            # Equal starts keep the store's order: "home" before "work".
            {"id": "lunch@%d" % ms(9, 30), "title": "Lunch", "start": ms(9, 30), "end": ms(10),
             "allDay": False, "calendar": "home", "calendarKind": "local", "writable": False,
             "attendees": []},
            dict(calendar_work, id="standup@%d" % ms(9, 30), title="Standup", start=ms(9, 30),
                 end=ms(9, 45), allDay=False, location="Room 4",
                 joinUrl="https://meet.example/abc.",
                 organizer={"me": False, "status": "pending", "name": "Boss",
                            "email": "boss@example.com"},
                 attendees=[{"me": True, "status": "accepted", "name": "Me",
                             "email": "me@example.com"},
                            {"me": False, "status": "tentative", "email": "ann lee@example.com"}]),
        ]}
        self.check(store, ["--events"] + WINDOW, 0, json_line(expected))

    def test_series_by_the_second_over_four_years(self):
        # Each series gives its first occurrences in the window, up to a
        # limit, and the lookup ends normally however many the rule has.
        store = self.store(access="granted")
        store.collection("c", {"s.ics": ics(*(
            ["UID:s%d" % i, "DTSTART:20250101T0900%02dZ" % i, "DURATION:PT30M",
             "RRULE:FREQ=SECONDLY", "SUMMARY:S%d" % i] for i in range(20)))})
        start = calendar.timegm((2026, 1, 1, 0, 0, 0)) * 1000
        end = calendar.timegm((2030, 1, 1, 0, 0, 0)) * 1000
        code, out, err, _ = storefixture.run(
            BINARY, ["--events", "--from-ms=%d" % start, "--to-ms=%d" % end], store, timeout=120)
        self.assertEqual((code, err), (0, b""))
        events = json.loads(out)["events"]
        self.assertEqual(len(events), 20 * 10000)
        self.assertEqual(events[-1]["start"], start + (10000 - 1800) * 1000)

    def test_all_day_event_and_missing_identifier(self):
        store = self.store(access="granted")
        store.collection("c", {"x.ics": ics(["DTSTART;VALUE=DATE:20260302", "SUMMARY:Holiday"])})
        expected = {"status": "granted", "events": [
            {"id": "c/x.ics#1@%d" % DAY, "title": "Holiday", "start": DAY,
             "end": DAY + 86400000, "allDay": True, "calendar": "c", "calendarKind": "local",
             "writable": True, "attendees": []}]}
        self.check(store, ["--events"] + WINDOW, 0, json_line(expected))

    def test_bytes_that_are_not_utf8_do_not_cost_the_line(self):
        # Repaired where the store reads them, whatever field they end up in.
        store = self.store(access="granted")
        store.write_bytes("calendars/c/displayname", b"Cal\x80\n")
        store.write_bytes("calendars/c/x.ics", ics(
            ["UID:u\xff", "DTSTART:20260302T090000Z", "SUMMARY: T\xc3 ",
             "LOCATION:L\xed\xa0\x80", "ATTENDEE;CN=N\xc0\xaf:mailto:a\xfe@x"]
        ).encode("latin-1"))
        expected = {"status": "granted", "events": [
            {"id": "u\ufffd@%d" % ms(9), "title": "T\ufffd", "start": ms(9), "end": ms(9),
             "allDay": False, "calendar": "Cal\ufffd", "calendarKind": "local",
             "writable": True, "location": "L\ufffd\ufffd\ufffd",
             "attendees": [{"me": False, "status": "pending", "name": "N\ufffd\ufffd",
                            "email": "a\ufffd@x"}]}]}
        self.check(store, ["--events"] + WINDOW, 0, json_line(expected))

    def test_collections_the_calendar_programs_name(self):
        # One event a collection, all at one time: the order of the records is
        # the order in which the collections are read.
        store = self.store(access="granted")

        def collection(path, uid, displayname=None):
            store.write(os.path.join(path, uid + ".ics"),
                        ics(["UID:" + uid, "DTSTART:20260302T090000Z", "SUMMARY:" + uid]))
            if displayname:
                store.write(os.path.join(path, "displayname"), displayname + "\n")
            return store.path(path)

        linked = collection("data/a", "a", "Alpha")
        os.symlink(linked, store.path("calendars", "linked"))
        collection("data/b", "b")
        collection("data/found/c1", "c1")
        collection("data/found/c2", "c2")
        collection("data/vs/v1", "v1", "Vee One")
        collection("data/vs/v2", "v2")
        store.write("data/vs/v2/ignored.vcf", "BEGIN:VCARD\nEND:VCARD\n")
        store.write(".config/khal/config",
                    "[calendars]\n[[work]]\npath = %s\n[[home]]\npath = ~/data/b\n"
                    "[[found]]\npath = ~/data/found/*\ntype = discover\n" % linked)
        store.write(".config/vdirsyncer/config",
                    '[storage mine]\ntype = "filesystem"\npath = "~/data/vs"\n'
                    'fileext = ".ics"\n')

        def calendars(sources=None):
            if sources is not None:
                store.write("sources", sources)
            code, out, err, _ = storefixture.run(BINARY, ["--events"] + WINDOW, store)
            self.assertEqual((code, err), (0, b""), sources)
            return [(e["id"].split("@")[0], e["calendar"]) for e in json.loads(out)["events"]]

        # The linked collection is read once, where it is first reached.
        self.assertEqual(calendars(), [("a", "Alpha"), ("b", "home"), ("c1", "c1"), ("c2", "c2"),
                                       ("v1", "Vee One"), ("v2", "v2")])
        self.assertEqual(calendars("khal\n"), [("a", "Alpha"), ("b", "home"), ("c1", "c1"),
                                                ("c2", "c2")])
        self.assertEqual(calendars("# only these\nvdirsyncer\nlinks\n"),
                         [("a", "Alpha"), ("v1", "Vee One"), ("v2", "v2")])
        self.assertEqual(calendars(""), [])

    def test_kde_file_and_folder_resources(self):
        # KDE's iCalendar resources, read as the files they are: titled by the
        # resource's name, else the file's X-WR-CALNAME, else its name;
        # read-only where the resource is.
        store = self.store(access="granted")

        def event(uid, *extra):
            return ["UID:" + uid, "DTSTART:20260302T090000Z", "SUMMARY:" + uid] + list(extra)

        store.write("data/work.ics", ics(event("w")))
        named = ics(event("n")).replace("PRODID:-//test//EN\r\n",
                                        "PRODID:-//test//EN\r\nX-WR-CALNAME:Named\r\n")
        store.write("data/named.ics", named)
        store.write("data/bare.ics", ics(event("b")))
        # The folder: one event a file, a moved occurrence in a file of its own.
        store.write("data/dir/d-1", ics(["UID:d", "DTSTART:20260301T090000Z", "SUMMARY:d",
                                         "RRULE:FREQ=DAILY;COUNT=3"]))
        store.write("data/dir/d-1-20260302T090000Z",
                    ics(["UID:d", "RECURRENCE-ID:20260302T090000Z", "DTSTART:20260302T100000Z",
                         "SUMMARY:d moved"]))
        store.write("data/dir/.d-2.tmp", ics(event("hidden")))
        store.write(".config/akonadi/agentsrc", "[Instances]\n" + "".join(
            "akonadi_%s\\AgentType=akonadi_%s\n" % (i, i.rsplit("_", 1)[0])
            for i in ["ical_resource_0", "ical_resource_1", "ical_resource_2",
                      "ical_resource_3", "icaldir_resource_0", "google_resource_0"]))
        paths = {"ical_resource_0": "Path[$e]=$HOME/data/work.ics\nReadOnly=true",
                 "ical_resource_1": "Path=%s" % store.path("data/named.ics"),
                 "ical_resource_2": "Path=file://%s" % store.path("data/bare.ics"),
                 "ical_resource_3": "Path=http://127.0.0.1:9/x.ics",
                 "icaldir_resource_0": "Path[$e]=${HOME}/data/dir",
                 "google_resource_0": "Path=%s" % store.path("data/work.ics")}
        for instance, entries in paths.items():
            store.write(".config/akonadi_%src" % instance, "[General]\n%s\n" % entries)
        store.write(".config/akonadi/agent_config_akonadi_ical_resource_0",
                    '[Agent]\nName="Work, KDE"\n')

        def calendars(sources=None):
            if sources is not None:
                store.write("sources", sources)
            code, out, err, _ = storefixture.run(BINARY, ["--events"] + WINDOW, store)
            self.assertEqual((code, err), (0, b""), sources)
            return [(e["title"], e["calendar"], e["calendarKind"], e["writable"])
                    for e in json.loads(out)["events"]]

        found = [("w", "Work, KDE", "local", False), ("n", "Named", "local", True),
                 ("b", "bare", "local", True), ("d moved", "dir", "local", True)]
        self.assertEqual(calendars(), found)
        self.assertEqual(calendars("kde\n"), found)
        self.assertEqual(calendars("links\nkhal\n"), [])


class Request(DatewiseCase):
    def test_prompt_answers(self):
        cases = [
            ("exit 0", 0.0, b"granted\n", "granted"),
            ("exit 1", 0.0, b"denied\n", "denied"),
            ("exit 3", 0.0, b"not-determined\n", None),
            ("sleep 0.6; exit 0", 0.6, b"granted\n", "granted"),
        ]
        for body, least, out, recorded in cases:
            with self.subTest(prompt=body):
                store = self.store()
                store.prompt(body)
                _, _, _, seconds = self.check(store, ["--request"], 0, out)
                self.assertGreaterEqual(seconds, least)
                if recorded:
                    self.assertEqual(store.read("access").strip(), recorded)
                else:
                    self.assertFalse(os.path.exists(store.path("access")))

    def test_no_request_unless_not_determined(self):
        for access, args in [("denied", ["--request"]), ("granted", ["--request"]),
                             ("write-only", ["--request"]), (None, ["--status", "--request"])]:
            with self.subTest(access=access, args=args):
                store = self.store(access=access)
                store.prompt("touch '%s'; exit 0" % store.path("asked"))
                word = (access or "not-determined").encode() + b"\n"
                self.check(store, args, 0, word)
                self.assertFalse(os.path.exists(store.path("asked")))


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
