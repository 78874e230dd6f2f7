#!/bin/sh
# The rule stepper benchmark in the release build $1: for each everyday rule,
# the library's iterator over the stepper's own stepping of the same window
# (CPU time, highest rate of five repetitions, both from the same run).
set -eu
bench="$1/native/platform/calendar/ics/calendar_rule_bench"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_format=json --benchmark_report_aggregates_only=true > "$out"
python3 - "$out" <<'PY'
import json, sys

rates = {}
for r in json.load(open(sys.argv[1]))["benchmarks"]:
    if r.get("aggregate_name") == "max":
        kind, rule = r["run_name"].split("/")[:2]
        rates[(kind, int(rule))] = r["items_per_second"]
rules = ["FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=MONTHLY;BYDAY=1MO", "FREQ=DAILY;INTERVAL=2",
         "FREQ=YEARLY;BYMONTH=1;BYMONTHDAY=1", "FREQ=WEEKLY;COUNT=500;BYDAY=MO,TH"]
print("one week two years after DTSTART: the library's time over the stepper's")
for i, rule in enumerate(rules):
    stepper, library = rates[("BM_Stepper", i)], rates[("BM_Library", i)]
    print("  %-34s library %6.2f us, stepper %5.2f us: %5.1fx" % (
        rule, 1e6 / library, 1e6 / stepper, stepper / library))
PY
