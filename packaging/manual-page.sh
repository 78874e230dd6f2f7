#!/bin/sh
# manual-page.sh SCDOC SOURCE PAGE: the manual page PAGE, and PAGE.gz as
# Debian installs it, from the scdoc source SOURCE.
#
# scdoc 1.11 writes a paragraph macro after every heading and before the end
# of every indented block; man skips them, and mandoc's lint reports each one,
# so they are left out here. The page's date is that of the source's last
# commit unless SOURCE_DATE_EPOCH says otherwise, so that a build of the same
# sources gives the same bytes.
set -eu
scdoc=$1 source=$2 page=$3
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$(dirname "$source")" log -1 --format=%ct -- "$source" 2>/dev/null || true)
  [ -n "$SOURCE_DATE_EPOCH" ] || unset SOURCE_DATE_EPOCH
fi
[ -z "${SOURCE_DATE_EPOCH:-}" ] || export SOURCE_DATE_EPOCH
"$scdoc" < "$source" | awk '
  # A .P is kept only where text follows it: not after a heading, not twice,
  # and after the end of a block rather than before it.
  function heading(line) { return line ~ /^\.(SH|SS|TH)( |$)/ }
  $0 == ".P" { if (!heading(last)) held = 1; next }
  $0 == ".RE" || heading($0) { if (heading($0)) held = 0; print; last = $0; next }
  { if (held) print ".P"; held = 0; print; last = $0 }
' > "$page.tmp"
mv "$page.tmp" "$page"
gzip -9nc "$page" > "$page.gz"
