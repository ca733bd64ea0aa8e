#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the unit suite once under Valgrind memcheck in the suite's own build
# (build, as scripts/test.sh makes it): every tests/test_* program as a
# whole, each in one valgrind process, as many side by side as there are
# cores. Any memory error or definite leak fails the run. The
# oom_* programs are left out (their shim replaces malloc, which memcheck
# must own), and so are the tests listed in $skip, whose work is timing or
# volume that memcheck would only slow down. Children (nginx) are not traced.
# Valgrind runs one thread at a time; its fair scheduler hands the CPU round
# in order, so a thread that waits for others (the mock's destructor for the
# requests in flight, the fake's concurrency checks for enough served
# requests) is not starved by threads that never block.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)
supp="$PWD/scripts/valgrind-gtest.supp"
# gtest negative filter: the 10,000-request runs (volume) and the silent-peer
# cases (their bounds are wall-clock limits of libcurl's timers). Kept
# connections' idle handles are still reachable at exit, which is not
# reported.
skip='HostileLongRun.*:HostileSilence.*:KeepAliveLongRun.*'

# The suite's own build tree and options (scripts/test.sh), so a run after
# the tests rebuilds nothing.
cmake -S . -B "$build" -DDRANNEL_WERROR=ON >/dev/null </dev/null
cmake --build "$build" -j"$jobs" </dev/null

cd "$build/tests"
# One program under memcheck; its exit code and time go to <program>.valgrind.rc.
check() {
  local t=$1 rc=0 start
  start=$(date +%s)
  valgrind -q --fair-sched=yes --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite --track-fds=no --suppressions="$supp" \
    "./$t" --gtest_filter="-$skip" </dev/null >"$t.valgrind.log" 2>&1 || rc=$?
  echo "$rc $(( $(date +%s) - start ))" >"$t.valgrind.rc"
}
programs=()
for t in test_*; do
  [ -f "$t" ] && [ -x "$t" ] && programs+=("$t")
done
# Side by side, one program a core (valgrind runs each on one thread).
for t in "${programs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  check "$t" &
done
wait

failed=()
for t in "${programs[@]}"; do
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
