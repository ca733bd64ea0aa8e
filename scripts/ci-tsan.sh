#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the programs holding the tests labelled tsan under ThreadSanitizer
# (build-tsan, target label_tsan) and runs those tests: the concurrency tests,
# labelled beside their programs in tests/CMakeLists.txt (the fake, the
# one-time initialisation and re-entering callbacks, the IO table, the pool of
# kept connections over HTTP and HTTPS, the mock and its faults, cassettes, the
# C++ fan-out). Then drannel-get, built with the sanitizer too, on its segment
# threads and its --input-file workers, sharing kept connections, one rate
# bucket and one JSON destination: its tests live in examples/, outside the
# label rules, so they are named here. Any report fails the run (a report in
# drannel-get changes its exit status), and so does a label or a name that
# selects nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DDRANNEL_WERROR=ON -DDRANNEL_SANITIZE=thread >/dev/null </dev/null
# Only the programs that hold the labelled tests, and drannel-get's.
cmake --build "$build" -j"$jobs" --target label_tsan drannel-get test_drannel_get_wire </dev/null
cd "$build"
count=$(ctest -N -L '^tsan$' </dev/null | sed -n 's/^Total Tests: //p')
[ "${count:-0}" -gt 0 ] || { echo "tsan: no test carries the label tsan" >&2; exit 1; }
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
ctest --output-on-failure -j"$jobs" --timeout 300 ${DRANNEL_CTEST_REPEAT:+--repeat "$DRANNEL_CTEST_REPEAT"} \
  -L '^tsan$' </dev/null
get='DrannelGetWire\.(FailedSegmentIsRetriedAlone|ParallelSegment|FiftyUrls|IfChangedWorksPerUrlOfAList)|Lists/HeaderOrigins\.|Ways/RateLimit\.|Ways/KeepAlive\.Ranged'
count=$(ctest -N -R "$get" </dev/null | sed -n 's/^Total Tests: //p')
[ "${count:-0}" -gt 0 ] || { echo "tsan: no drannel-get test is named $get" >&2; exit 1; }
ctest --output-on-failure -j"$jobs" --timeout 300 ${DRANNEL_CTEST_REPEAT:+--repeat "$DRANNEL_CTEST_REPEAT"} \
  -R "$get" </dev/null
