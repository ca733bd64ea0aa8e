#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and its test suite with warnings as errors and runs it.
#   scripts/test.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# The tests talk only to servers they start on loopback: keep a proxy set in
# the developer's environment from routing them elsewhere.
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
build=${1:-build}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DDRANNEL_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$jobs"
cd "$build"
# DRANNEL_CTEST_REPEAT (e.g. until-pass:2) runs a failed test once more.
ctest --output-on-failure -j"$jobs" --timeout 300 ${DRANNEL_CTEST_REPEAT:+--repeat "$DRANNEL_CTEST_REPEAT"}
