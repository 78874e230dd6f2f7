#!/usr/bin/env python3
"""Times a one-week lookup from a Thunderbird profile against a vdir store.

    bench.py BUILD_DIR EVENTS

The store benchmark's generator writes EVENTS events as four vdir
collections; the same events go into a Thunderbird profile (four storage
calendars in calendar-data/local.sqlite, written in Thunderbird's schema by
tests/tbprofile.py). Each store is read by datewise with its index: warm and
unchanged, and after one event changed (one file rewritten; one row updated
in the database, which then is copied and read again). Each figure is the
best of several runs; the ratios compare the two stores within this run.
"""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import tbprofile  # noqa: E402

GENERATOR = os.path.join(HERE, "..", "..", "bench", "gen_store.py")
WEEK_MS = (1748822400000, 1749427200000)  # 2025-06-02 to 2025-06-09, UTC


def best(command, env, runs, before=None):
    times = []
    for _ in range(runs):
        if before:
            before()
        start = time.perf_counter()
        out = subprocess.run(command, env=env, stdout=subprocess.PIPE, check=True).stdout
        times.append(time.perf_counter() - start)
    return min(times), out


def age(paths):
    # A file changed within the last seconds is read again on every run; the
    # change time cannot be set back, so the runs wait for it to pass.
    past = time.time() - 10
    for p in paths:
        if os.path.exists(p):
            os.utime(p, (past, past))
    time.sleep(3.5)


def main():
    build, size = sys.argv[1], int(sys.argv[2])
    datewise = os.path.join(build, "native", "datewise", "datewise")
    command = [datewise, "--events", "--from-ms=%d" % WEEK_MS[0], "--to-ms=%d" % WEEK_MS[1]]
    work = tempfile.mkdtemp(prefix="thunderbird-bench-")
    try:
        vdir = os.path.join(work, "vdir")
        subprocess.run([sys.executable, GENERATOR, vdir, str(size)], check=True)
        with open(os.path.join(vdir, "sources"), "w") as f:
            f.write("links\n")
        home = os.path.join(work, "home")
        calendars = []
        for name in sorted(os.listdir(os.path.join(vdir, "calendars"))):
            folder = os.path.join(vdir, "calendars", name)
            texts = []
            for item in sorted(os.listdir(folder)):
                with open(os.path.join(folder, item)) as f:
                    texts.append(f.read())
            calendars.append((name, name, texts))
        profile = tbprofile.write_profile(home, calendars)
        database = os.path.join(profile, "calendar-data", "local.sqlite")
        tb = os.path.join(work, "tbstore")
        os.makedirs(tb)
        for name in ("access", "me"):
            shutil.copy(os.path.join(vdir, name), tb)
        with open(os.path.join(tb, "sources"), "w") as f:
            f.write("thunderbird\n")
        base = dict(os.environ, TZ="UTC", HOME=home, XDG_CACHE_HOME=os.path.join(work, "cache"))
        base.pop("DATEWISE_NO_INDEX", None)
        vdir_env = dict(base, DATEWISE_STORE=vdir)
        tb_env = dict(base, DATEWISE_STORE=tb)
        age([database])
        for env in (vdir_env, tb_env):  # build both indexes
            subprocess.run(command, env=env, stdout=subprocess.DEVNULL, check=True)
        time.sleep(3.5)

        vdir_warm, vdir_out = best(command, vdir_env, 7)
        tb_warm, tb_out = best(command, tb_env, 7)
        same = vdir_out.count(b'"eventIdentifier"') == tb_out.count(b'"eventIdentifier"')

        victim = os.path.join(vdir, "calendars", "work",
                              sorted(os.listdir(os.path.join(vdir, "calendars", "work")))[7])
        with open(victim, "rb") as f:
            original = f.read()
        flip = [0]

        def change_file():
            flip[0] ^= 1
            with open(victim, "wb") as f:
                f.write(original.replace(b"SEQUENCE:", b"SEQUENCE:%d" % flip[0], 1))
            age([victim])

        def change_row():
            flip[0] ^= 1
            db = sqlite3.connect(database, isolation_level=None)
            db.execute("UPDATE cal_events SET title = title || ? WHERE rowid = 8", ("x",))
            db.close()
            age([database, database + "-wal"])

        vdir_changed, _ = best(command, vdir_env, 5, before=change_file)
        tb_changed, _ = best(command, tb_env, 5, before=change_row)
        full, _ = best(command, dict(tb_env, DATEWISE_NO_INDEX="1"), 3)

        print("%d events, one week (2025-06-02), best of runs:" % size)
        print("  vdir with the index: unchanged %.1f ms, one file changed %.1f ms"
              % (vdir_warm * 1e3, vdir_changed * 1e3))
        print("  Thunderbird profile: unchanged %.1f ms, one event changed %.1f ms, "
              "without the index %.1f ms" % (tb_warm * 1e3, tb_changed * 1e3, full * 1e3))
        print("  unchanged: Thunderbird / vdir %.2f (goal: at most 1.5)" % (tb_warm / vdir_warm))
        print("  one event changed: Thunderbird / vdir %.2f" % (tb_changed / vdir_changed))
        print("  Thunderbird: one event changed / unchanged %.2f" % (tb_changed / tb_warm))
        print("  same number of occurrences from both: %s" % ("yes" if same else "NO"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
