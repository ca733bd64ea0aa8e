#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the tests labelled memcheck (tests/CMakeLists.txt: every test_*
# program's, less the volume and wall-clock cases) under Valgrind memcheck in
# the suite's own build (build, as scripts/test.sh makes it): each program once,
# in one valgrind process given exactly its labelled tests, as many side by
# side as there are cores. Any memory error or definite leak fails the run,
# and so does a label that selects nothing. Children (nginx) are not traced.
# Valgrind runs one thread at a time; its fair scheduler hands the CPU round
# in order, so a thread that waits for others (the mock's destructor for the
# requests in flight, the fake's concurrency checks for enough served
# requests) is not starved by threads that never block.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)
supp="$PWD/scripts/valgrind-gtest.supp"
# The suite's own build tree and options (scripts/test.sh), so a run after
# the tests rebuilds nothing.
cmake -S . -B "$build" -DDRANNEL_WERROR=ON >/dev/null </dev/null
cmake --build "$build" -j"$jobs" </dev/null

cd "$build"
# The labelled tests, as "program<TAB>gtest name" lines; a labelled test that
# is no GoogleTest program's (a label rule that matches nothing) fails the run.
selected=$(ctest --show-only=json-v1 -L '^memcheck$' </dev/null | jq -r '.tests[] |
  [.command[0], ((.command[] | select(startswith("--gtest_filter=")) | sub("^--gtest_filter="; "")) // ""), .name] | @tsv')
[ -n "$selected" ] || { echo "memcheck: no test carries the label memcheck" >&2; exit 1; }
strays=$(awk -F'\t' '$2 == "" { print "  " $3 }' <<<"$selected")
if [ -n "$strays" ]; then
  echo "memcheck: labelled tests that are no test program's:" >&2
  echo "$strays" >&2
  exit 1
fi
declare -A filter=()
while IFS=$'\t' read -r program name _; do
  filter[$program]+="${filter[$program]:+:}$name"
done <<<"$selected"
mapfile -t programs < <(printf '%s\n' "${!filter[@]}" | sort)

cd tests
# One program under memcheck; its exit code and time go to <program>.valgrind.rc.
check() {
  local path=$1 t rc=0 start
  t=$(basename "$path")
  start=$(date +%s)
  valgrind -q --fair-sched=yes --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite --track-fds=no --suppressions="$supp" \
    "$path" --gtest_filter="${filter[$path]}" </dev/null >"$t.valgrind.log" 2>&1 || rc=$?
  echo "$rc $(( $(date +%s) - start ))" >"$t.valgrind.rc"
}
# Side by side, one program a core (valgrind runs each on one thread).
for path in "${programs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  check "$path" &
done
wait

failed=()
for path in "${programs[@]}"; do
  t=$(basename "$path")
  read -r rc took <"$t.valgrind.rc" || { rc="?"; took="?"; }
  if [ "$rc" != 0 ]; then
    failed+=("$t")
    echo "---- $t: exit $rc (99: memcheck found errors) after ${took}s" >&2
    grep -E '^==[0-9]+==|FAILED' "$t.valgrind.log" | head -n 60 >&2 || true
  else
    echo "$t: clean (${took}s)"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "memcheck failed: ${failed[*]} (logs in $build/tests/*.valgrind.log)" >&2
  exit 1
fi
