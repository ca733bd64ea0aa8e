#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the library's suite on i386, a 32-bit (ILP32) target whose x87 unit
# computes with excess precision: the public records' 32-bit layouts, the
# headers under the strict flags, the retry waits, and the ABI baseline of
# abi/i386/. Built and run natively in a Debian i386 root (made with
# debootstrap and entered with chroot, so no i386 package reaches the
# host's dpkg), into build-i386; the examples and benchmarks are left out.
#   scripts/ci-i386.sh     (as root; DRANNEL_ROOTS: where the roots are kept)
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
bash scripts/deps.sh --cross
root=${DRANNEL_ROOTS:-/var/tmp/drannel-roots}/i386
bash scripts/debian-root.sh native i386 "$root"
jobs=$(nproc 2>/dev/null || echo 2)
# A test that fails here is run once more, and fails the stage only if it
# fails again: this stage proves the 32-bit layouts and arithmetic, and in the
# root, all the machine's cores busy, the suite's few timing-bound loopback
# cases (a stall window, a TLS handshake against a loaded nginx) have each
# failed once in a run where the amd64 stages passed. Every failure is still
# printed.
bash scripts/debian-root.sh run "$root" env no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost \
  CTEST_OUTPUT_ON_FAILURE=1 bash -c "
    set -e
    cmake -S /src -B /src/build-i386 -DDRANNEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DDRANNEL_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build /src/build-i386 -j$jobs >/dev/null
    cd /src/build-i386
    ctest -j$jobs --timeout 300 --repeat until-pass:2" </dev/null
echo "i386: the suite passed in $((SECONDS - start)) s"
