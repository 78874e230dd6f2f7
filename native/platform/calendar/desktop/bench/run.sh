#!/bin/sh
# The desktop source's benchmark: one week read from a service calendar of
# 1,000 and of 10,000 events, against the service's own expansion of that
# week, in the same run. $1: the release build directory.
set -eu
exec python3 "$(dirname "$0")/bench.py" "$1"
