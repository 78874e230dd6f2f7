#!/bin/sh
# The KDE source's benchmark: one week read from a 10,000-event Akonadi
# calendar, unchanged and after one event changed, against the same events
# in a vdir through the index and against the client library's own fetch of
# the collection's ids and revisions, in the same run. $1: the release build
# directory; $2, optional: another build's datewise (its plugin beside it),
# measured in the same run as a baseline.
set -eu
exec python3 "$(dirname "$0")/bench.py" "$@"
