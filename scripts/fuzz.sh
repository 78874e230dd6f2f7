#!/bin/sh
# Runs the libFuzzer targets of the fuzz build BUILD.
#
#   fuzz.sh BUILD SECONDS   explores: each target runs for SECONDS from its
#                           seeds, its regression inputs and the corpus grown
#                           by earlier runs (BUILD/corpus/NAME); crashes land
#                           in BUILD/findings/NAME.
#   fuzz.sh BUILD replay    runs each committed seed and regression input
#                           once; fails on the first target that fails.
#
# A target's inputs live beside its source: fuzz/seeds/NAME and
# fuzz/regressions/NAME (each finding, once fixed, becomes a regression input).
set -eu
build=$1
mode=$2
root=$(cd "$(dirname "$0")/.." && pwd)
inputs() {
  find "$root/native" -type d \( -path "*/fuzz/seeds/$1" -o -path "*/fuzz/regressions/$1" \) | sort
}
# The targets the build defines (fuzz-targets.txt, written by CMake), in
# order of name.
list="$build/fuzz-targets.txt"
[ -f "$list" ] || { echo "fuzz: no $list: configure $build as a fuzz build" >&2; exit 1; }
fuzzers=$(while read -r f; do [ -n "$f" ] && echo "$(basename "$f") $f"; done < "$list" |
  sort | cut -d' ' -f2-)
[ -n "$fuzzers" ] || { echo "fuzz: no fuzz targets in $list" >&2; exit 1; }
for fuzzer in $fuzzers; do
  [ -x "$fuzzer" ] || { echo "fuzz: $fuzzer is not built" >&2; exit 1; }
done
status=0
for fuzzer in $fuzzers; do
  name=$(basename "$fuzzer")
  dirs=$(inputs "$name")
  log="$build/$name.log"
  if [ "$mode" = replay ]; then
    count=$(for d in $dirs; do find "$d" -type f; done | wc -l)
    # shellcheck disable=SC2086
    if "$fuzzer" -runs=0 -artifact_prefix="$build/replay-" $dirs > "$log" 2>&1; then
      echo "replayed $name: $count inputs"
    else
      echo "$name failed on a known input; see $log"
      tail -n 40 "$log"
      status=1
    fi
    continue
  fi
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$corpus" "$findings"
  echo "fuzzing $name for ${mode}s"
  # shellcheck disable=SC2086
  if ! "$fuzzer" -max_total_time="$mode" -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" $dirs > "$log" 2>&1; then
    echo "$name failed; see $log"
    tail -n 40 "$log"
    status=1
  else
    grep -E 'stat::number_of_executed_units' "$log" | sed "s/^/  $name: /"
  fi
done
exit $status
