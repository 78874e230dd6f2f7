#!/bin/sh
# The calendar store's benchmarks: datewise --events over generated stores of
# 1,000, 10,000 and 100,000 events, against khal listing the same week; what
# huge and hostile single files cost; and series with absurd numbers of
# occurrences against a weekly meeting. $1: the release build directory.
set -eu
here=$(dirname "$0")
python3 "$here/bench.py" "$1"
echo "hostile files:"
python3 "$here/hostile.py" "$1"
exec python3 "$here/rules.py" "$1"
