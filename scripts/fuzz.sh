#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzzing build (scripts/test.sh makes one in
# build-fuzz): first every input of tests/fuzz/corpus/<name>/ and
# tests/fuzz/crashes/<name>/ once, then a fixed number of new runs from the
# corpus with a fixed seed. The corpus in the tree is left as it is; a
# failing input is kept in a temporary folder, whose path is printed, to be
# added to tests/fuzz/crashes/<name>/ with its fix.
#   bash scripts/fuzz.sh [BUILD_DIR] [RUNS_SCALE]
# RUNS_SCALE multiplies every fuzzer's runs (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
scale=${2:-1}

# name and runs: about 20 s each on one core, measured from the kept corpus.
fuzzers=(
  "fuzz_sim_file 800000"
  "fuzz_scanner 30000"
  "fuzz_drive 60000"
  "fuzz_exports 15000"
  "fuzz_faults 25000"
)

work=$(mktemp -d /tmp/pelkusb-fuzz.XXXXXX)
status=0
for entry in "${fuzzers[@]}"; do
  read -r name runs <<<"$entry"
  binary="$build/tests/fuzz/$name"
  [ -x "$binary" ] || { echo "fuzz: $binary is not built" >&2; exit 1; }
  corpus=tests/fuzz/corpus/$name
  crashes=tests/fuzz/crashes/$name
  mkdir -p "$work/$name"
  inputs=()
  for dir in "$corpus" "$crashes"; do
    [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ] && inputs+=("$dir")
  done
  options=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/$name/" -print_final_stats=1)
  echo "-- $name: replaying ${inputs[*]:-nothing}"
  if [ ${#inputs[@]} -gt 0 ] && ! "$binary" "${options[@]}" -runs=0 "${inputs[@]}" >"$work/$name/replay.log" 2>&1; then
    tail -n 40 "$work/$name/replay.log" >&2
    echo "fuzz: $name fails on a kept input (log: $work/$name/replay.log)" >&2
    status=1
    continue
  fi
  # New runs grow a copy of the corpus, never the tree's.
  mkdir -p "$work/$name/corpus"
  [ -d "$corpus" ] && cp -r "$corpus/." "$work/$name/corpus/"
  total=$((runs * scale))
  echo "-- $name: $total runs"
  started=$SECONDS
  if ! "$binary" "${options[@]}" -seed=1 -runs="$total" "$work/$name/corpus" >"$work/$name/fuzz.log" 2>&1; then
    tail -n 40 "$work/$name/fuzz.log" >&2
    echo "fuzz: $name found a failing input: $(ls "$work/$name"/crash-* "$work/$name"/timeout-* "$work/$name"/oom-* 2>/dev/null | tr '\n' ' ')" >&2
    status=1
    continue
  fi
  echo "   $(grep -E "stat::number_of_executed_units" "$work/$name/fuzz.log" | tail -n 1 | awk '{print $2}') runs in $((SECONDS - started)) s"
done
[ $status -eq 0 ] && rm -rf "$work"
exit $status
