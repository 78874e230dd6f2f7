#!/usr/bin/env python3
"""What hostile or huge single files cost a lookup, measured in one run.

    hostile.py BUILD_DIR

Each figure is a ratio between two sizes of the same shape of file, so that
a cost that grows faster than the file shows as a ratio above 1:
- a large calendar of ordinary events (20 MB and 80 MB): peak memory per
  byte of file, and time per byte, of a full read of one week;
- one property with many parameters (40,000 and 160,000 MEMBER parameters):
  time per byte;
- one event with a long DESCRIPTION, folded as RFC 5545 says (4, 8, 16 and
  50 MiB): time per byte against that of 4 MiB;
- a time zone whose rule changes the offset every hour, and one every
  minute: time against the same file with an ordinary zone.
Also the peak memory of the 80 MB file against its size (the file is read
and kept once; the iCalendar library's tree of it would be many times that).
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

WEEK = ("--from-ms=1748822400000", "--to-ms=1749427200000")  # 2025-06-02, one week


def ordinary(megabytes):
    parts = ["BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n"]
    size, i = 0, 0
    while size < megabytes << 20:
        event = ("BEGIN:VEVENT\r\nUID:e%d@example.com\r\nDTSTART:2025%02d%02dT%02d0000Z\r\n"
                 "DURATION:PT30M\r\nSUMMARY:Meeting %d\r\nDESCRIPTION:%s\r\n"
                 "ATTENDEE;CN=Person %d;PARTSTAT=ACCEPTED:mailto:p%d@example.com\r\n"
                 "END:VEVENT\r\n") % (i, 1 + i % 12, 1 + i % 28, 8 + i % 9, i, "x" * 150, i, i)
        parts.append(event)
        size += len(event)
        i += 1
    return "".join(parts) + "END:VCALENDAR\r\n"


def crowded(parameters):
    return ("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:p\r\nDTSTART:20250603T100000Z\r\n"
            "SUMMARY:Crowded\r\nATTENDEE;CN=Many" +
            ';MEMBER="mailto:group@example.com"' * parameters +
            ":mailto:many@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")


def long_value(megabytes):
    value = ("Minutes of the meeting, point by point. " * (megabytes << 15))[:megabytes << 20]
    line = "DESCRIPTION:" + value
    folded = "\r\n ".join(line[i:i + 74] for i in range(0, len(line), 74))
    return ("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:long\r\nDTSTART:20250603T100000Z\r\n"
            "SUMMARY:Long\r\n" + folded + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")


def zoned(rule):
    return ("BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Custom/Zone\r\nBEGIN:STANDARD\r\n"
            "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\n"
            + rule + "END:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:z\r\n"
            "DTSTART;TZID=Custom/Zone:20250603T100000\r\nSUMMARY:Zoned\r\nEND:VEVENT\r\n"
            "END:VCALENDAR\r\n")


def every(unit):
    """A yearly rule that changes the offset every hour, or every minute."""
    def listed(values):
        return ",".join(str(v) for v in values)
    rule = "RRULE:FREQ=YEARLY;BYMONTH=%s;BYMONTHDAY=%s;BYHOUR=%s" % (
        listed(range(1, 13)), listed(range(1, 32)), listed(range(24)))
    if unit == "minute":
        rule += ";BYMINUTE=" + listed(range(60))
    return zoned(rule + "\r\n")


def lookup(datewise, text):
    """Seconds, peak RSS (bytes) and CPU seconds of a full read of a store
    holding `text` (the CPU time shows the cost on a busy machine too)."""
    work = tempfile.mkdtemp(prefix="hostile-bench-")
    try:
        os.makedirs(os.path.join(work, "calendars", "c"))
        with open(os.path.join(work, "access"), "w") as f:
            f.write("granted\n")
        with open(os.path.join(work, "calendars", "c", "f.ics"), "w") as f:
            f.write(text)
        env = dict(os.environ, DATEWISE_STORE=work, DATEWISE_NO_INDEX="1", TZ="UTC")
        best, peak, cpu = None, 0, None
        for _ in range(3):
            start = time.perf_counter()
            proc = subprocess.Popen([datewise, "--events", *WEEK], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            err = proc.stderr.read()
            _, status, usage = os.wait4(proc.pid, 0)
            elapsed = time.perf_counter() - start
            if status != 0 or err:
                sys.exit("datewise failed: status %d, %r" % (status, err[:200]))
            best = elapsed if best is None else min(best, elapsed)
            peak = max(peak, usage.ru_maxrss * 1024)
            used = usage.ru_utime + usage.ru_stime
            cpu = used if cpu is None else min(cpu, used)
        return best, peak, cpu
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    datewise = os.path.join(sys.argv[1], "native", "datewise", "datewise")
    small, large = ordinary(20), ordinary(80)
    (ts, ms, _), (tl, ml, _) = lookup(datewise, small), lookup(datewise, large)
    print("  large file, peak memory per byte 80 MB / 20 MB: %.2f (goal: at most 1.2)"
          % ((ml / len(large)) / (ms / len(small))))
    print("  large file, time per byte 80 MB / 20 MB: %.2f (goal: at most 1.2)"
          % ((tl / len(large)) / (ts / len(small))))
    print("  large file, peak memory / file size at 80 MB: %.1f (%.0f MB)"
          % (ml / len(large), ml / 2**20))
    few, many = crowded(40000), crowded(160000)
    (tf, _, _), (tm, _, _) = lookup(datewise, few), lookup(datewise, many)
    print("  one property's parameters, time per byte 160,000 / 40,000: %.2f (goal: at most 1.2)"
          % ((tm / len(many)) / (tf / len(few))))
    sizes = [int(m) for m in os.environ.get("LONG_VALUE_MIB", "4 8 16 50").split()]
    base = None
    for megabytes in sizes:
        text = long_value(megabytes)
        seconds, _, cpu = lookup(datewise, text)
        per_byte = (seconds / len(text), cpu / len(text))
        base = base or (megabytes, per_byte)
        print("  one long value, %d MiB: %.2f s (CPU %.2f s), time per byte against %d MiB:"
              " %.2f, CPU time per byte: %.2f (goal: at most 1.2)"
              % (megabytes, seconds, cpu, base[0], per_byte[0] / base[1][0],
                 per_byte[1] / base[1][1]))
    plain, _, _ = lookup(datewise, zoned(""))
    for unit in ("hour", "minute"):
        seconds, _, _ = lookup(datewise, every(unit))
        print("  a zone changing every %s, time against an ordinary zone: %.2f (%.3f s)"
              % (unit, seconds / plain, seconds))


if __name__ == "__main__":
    main()
