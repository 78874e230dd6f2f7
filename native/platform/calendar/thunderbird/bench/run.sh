#!/bin/sh
# The Thunderbird benchmark: the release build in $1. A week from a profile
# against the same events in a vdir store, both through the index, in one run.
# THUNDERBIRD_BENCH_SIZE overrides the number of events (default 10000).
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/bench.py" "$build" "${THUNDERBIRD_BENCH_SIZE:-10000}"
