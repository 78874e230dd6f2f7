#!/bin/sh
# Installs the Debian packages the build, the tests and the fuzzers need
# (the desktop calendar service's and KDE's PIM service's client libraries
# to build their plugins, the services, Thunderbird, a session bus, a
# CalDAV server, Python's D-Bus modules for a stand-in wallet and the tools
# of a private network for their end-to-end tests, scdoc for the manual pages and
# mandoc to check them); --bench adds what the benchmarks compare against,
# --package what builds and checks the Debian packages, --format
# clang-format.
# Idempotent: installs only what is missing, and touches the package lists
# only when something is.
set -eu

packages="
  make cmake g++ pkg-config
  libicu-dev libical-dev libcurl4-openssl-dev nlohmann-json3-dev
  libsqlite3-dev libxxhash-dev
  libecal2.0-dev evolution-data-server dbus-daemon dbus-bin python3-radicale
  libkf5akonadi-dev libkf5akonadicalendar-dev libkf5calendarcore-dev
  akonadi-server akonadi-backend-sqlite kdepim-runtime qdbus-qt5
  python3-dbus python3-gi iproute2
  libgtest-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  python3 tzdata file binutils
  python3-icalendar python3-recurring-ical-events
  scdoc mandoc
  thunderbird
"
case "${1:-}" in
  --bench) packages="$packages khal time" ;;
  --package) packages="dpkg-dev lintian debootstrap" ;;
  --format) packages="clang-format" ;;
esac

missing=""
for p in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing" ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing:$missing"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
