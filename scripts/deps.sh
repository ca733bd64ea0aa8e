#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building and testing need, when they are
# missing. As root it runs apt-get itself; otherwise it prints the line to run.
#   scripts/deps.sh            build, tests and the demonstration
#   scripts/deps.sh --ci       also the sanitizer, fuzzing and memory-checker tools
#   scripts/deps.sh --cross    also what the other architectures' stages need
#                              (scripts/ci-i386.sh, scripts/ci-cross.sh)
#   scripts/deps.sh --bench    the same: the benchmarks' references are in the base list
set -euo pipefail

pkgs=(cmake make g++ pkg-config binutils libcurl4-openssl-dev libgtest-dev
      nginx-light openssl libssl-dev ca-certificates)
# libssl-dev: libcrypto for drannel-get's SHA-256 and SHA-512 (examples/drannel-get/digest.c;
# the shared library never links it) and for the MD5 tests' reference digests.
pkgs+=(abigail-tools dpkg-dev)  # the ABI baseline and symbols-file checks (abi/)
pkgs+=(scdoc mandoc)  # manual pages: generated with scdoc, linted with mandoc by the tests
pkgs+=(nlohmann-json3-dev)  # JSON for the test kit's cassettes (include/drannel/cassette.hpp)
pkgs+=(curl aria2)  # bench_get measures drannel-get against the curl tool and aria2c
pkgs+=(libcpp-httplib-dev wget)  # bench_face, bench_parallel: cpp-httplib; bench_get: wget's peak memory
pkgs+=(lighttpd)  # drannel-get's tests: a server whose 416 carries no Content-Range
pkgs+=(jq)  # drannel-get's command-line test and the demonstration read its --json lines
pkgs+=(lighttpd-mod-openssl nghttp2-server)  # HTTPS tests: Digest over TLS and HTTP/2, HTTP/2 trailers
if [ "${1:-}" = "--ci" ]; then
  pkgs+=(clang libclang-rt-14-dev valgrind)
  pkgs+=(jq)  # scripts/ci-valgrind.sh reads the memcheck-labelled tests from CTest's JSON list
  pkgs+=(clang-tidy cppcheck clang-tools)  # static analysis (scripts/ci-static.sh)
  pkgs+=(tzdata)  # scripts/ci-repro.sh builds under another time zone
  # scripts/ci-static-lib.sh: consumers of the static archive link with
  # `pkg-config --static`, which names every library libcurl.pc lists as private.
  pkgs+=(libnghttp2-dev libidn2-dev librtmp-dev libssh2-1-dev libpsl-dev libkrb5-dev
         libldap2-dev libzstd-dev libbrotli-dev zlib1g-dev)
fi
if [ "${1:-}" = "--cross" ]; then
  # Debian roots of other architectures, made beside the host's packages
  # (scripts/debian-root.sh); cross compilers, and qemu-user to run what
  # they build (scripts/ci-cross.sh).
  pkgs+=(debootstrap qemu-user-static g++-aarch64-linux-gnu g++-s390x-linux-gnu)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# nginx's package scripts try to start a system-wide server; the tests start
# their own on loopback, so keep the package from starting services.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
