#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the static archive. Builds the library as a static archive
# (-DBUILD_SHARED_LIBS=OFF, as vcpkg's static triplets and Conan's default
# profile ask), with its tests and examples, in its own tree, and runs the
# whole suite against it: every test program, example and drannel-get links
# the archive; test_abi_static checks that its only global symbols are the
# exported functions, that no section group is left, that it needs no C++
# runtime and runs nothing at load; package_consumer and package_prefixes
# install it and link C and C++ consumers through `pkg-config --static` and
# find_package (the C ones with the C compiler, without the C++ runtime),
# and a host that defines the library's internal names. The shared object's
# own checks (NEEDED, its exported set and version node, the hardening of
# the linked object, the ABI baseline and symbols file) skip, saying why.
# Ends with the archive's global symbols and the stage's time. Linking
# with `pkg-config --static` needs the development packages of every library
# libcurl.pc names, which scripts/deps.sh --ci installs.
#   scripts/ci-static-lib.sh [build-dir]     (default build-static-lib)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-static-lib}
start=$SECONDS

bash scripts/test.sh "$build" -DBUILD_SHARED_LIBS=OFF </dev/null

archive=$build/libdrannel-http-transport.a
[ -f "$archive" ] || { echo "no static archive $archive" >&2; exit 1; }
[ ! -e "$build/libdrannel-http-transport.so" ] || { echo "the static build made a shared object" >&2; exit 1; }
echo "== global symbols of $archive"
LC_ALL=C nm -g --defined-only "$archive" | grep ' [A-Za-z] '
globals=$(LC_ALL=C nm -g --defined-only "$archive" | grep -c ' [A-Za-z] ')
echo "static archive: the suite passes; $globals global symbols; $((SECONDS - start)) s"
