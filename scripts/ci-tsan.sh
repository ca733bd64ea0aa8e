#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the suite under ThreadSanitizer (build-tsan) and runs the concurrency
# tests: the fake transport served, re-scripted and reset from many threads,
# callbacks that re-enter the library, the IO table used from several threads,
# the libcurl transport's first requests racing through its one-time
# initialisation, and its pool of kept connections shared by flagged and
# unflagged requests from many threads, over HTTPS too; the test kit's mock
# journalling and sequencing from many threads, and destroyed while requests
# are in flight; cassettes recorded and replayed from many threads; the C++
# fan-out's workers, stops and streamed results (http::parallel);
# drannel-get (built with the sanitizer too) on its segment threads and its
# --input-file workers, sharing kept connections, one rate bucket and one
# JSON destination. Any report fails the run (a report in drannel-get changes
# its exit status).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DDRANNEL_WERROR=ON -DDRANNEL_SANITIZE=thread >/dev/null </dev/null
# Only the programs that hold the concurrency tests.
cmake --build "$build" -j"$jobs" --target test_fake_concurrency test_curl_init_race test_io \
  test_curl_nginx test_testing_mock test_testing_cassette test_curl_keepalive test_curl_https test_cpp_parallel \
  drannel-get test_drannel_get_wire </dev/null
cd "$build"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
ctest --output-on-failure -j"$jobs" --timeout 300 ${DRANNEL_CTEST_REPEAT:+--repeat "$DRANNEL_CTEST_REPEAT"} \
  -R 'FakeConcurrency|CurlInitRace|CurlReentry|IoConcurrency|ConcurrentRequests|MockJournal|MockLifetime|Mock\.(Sequence|Latency|Callbacks)|CassetteConcurrency|CppParallel|DrannelGetWire\.(FailedSegmentIsRetriedAlone|ParallelSegment|FiftyUrls|IfChangedWorksPerUrlOfAList)|Lists/HeaderOrigins\.|Ways/RateLimit\.|Ways/KeepAlive\.Ranged' </dev/null
