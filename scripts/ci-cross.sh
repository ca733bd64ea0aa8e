#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the library's C and C++ tests on arm64 and on s390x (64-bit,
# big-endian: MD5, the fake's byte handling and the collectors must give
# the answers they give on amd64), cross-built with Debian's cross
# compilers against each architecture's own Debian libraries, and run under
# qemu-user with those libraries (cmake/cross/). The libraries are unpacked
# into a root per architecture with debootstrap (scripts/debian-root.sh),
# so no foreign package reaches the host's dpkg. The ABI gate (abi/ARCH/)
# runs on each. Left out: the examples and manual pages, and the tests that
# measure memory (see $skip). Builds into build-ARCH.
#   scripts/ci-cross.sh [ARCH...]   (as root; default: arm64 s390x;
#                                    DRANNEL_ROOTS: where the roots are kept)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
bash scripts/deps.sh --cross
roots=${DRANNEL_ROOTS:-/var/tmp/drannel-roots}
jobs=$(nproc 2>/dev/null || echo 2)
# What the build links and the tests include, as the target has them.
libs=(libc6-dev libstdc++-12-dev libcurl4-openssl-dev libgtest-dev libssl-dev nlohmann-json3-dev)
# The servers the tests start (nginx, lighttpd, nghttpd) are the host's
# own programs, which run as they are. Left out: the long runs that hold
# the process's resident memory flat, which under qemu counts the
# emulator's own translation buffers, and the count of the fan-out's
# threads, which under qemu counts the emulator's own (a real arm64 build
# passes them).
skip='LongRun\.|CppParallel\.DestroyingTheSetEndsItsWorkers'
echo "skipped under emulation: what counts the process's memory or threads, which counts qemu's own (/$skip/)"
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost CTEST_OUTPUT_ON_FAILURE=1
archs=("$@")
[ $# -gt 0 ] || archs=(arm64 s390x)
for arch in "${archs[@]}"; do
  start=$SECONDS
  root=$roots/$arch
  bash scripts/debian-root.sh sysroot "$arch" "$root" "${libs[@]}"
  export DRANNEL_SYSROOT=$root
  build=build-$arch
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/cross/$arch.cmake" \
    -DDRANNEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRANNEL_ABI_ARCH="$arch" \
    -DDRANNEL_BUILD_EXAMPLES=OFF -DDRANNEL_BUILD_MAN=OFF >/dev/null </dev/null
  cmake --build "$build" -j"$jobs" >/dev/null </dev/null
  # As in ci-i386.sh, a failure is run once more (emulated, the loopback
  # cases' timing is the emulator's); a second failure fails the stage.
  (cd "$build" && ctest -j"$jobs" --timeout 300 --repeat until-pass:2 -E "$skip" </dev/null)
  echo "$arch: the C and C++ tests passed under qemu in $((SECONDS - start)) s"
done
