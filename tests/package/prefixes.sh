#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree the ways the README gives, none of them into the
# prefix it was configured with: `cmake --install --prefix P` into two
# prefixes, `DESTDIR=D cmake --install` (the configured prefix, staged) and
# both at once. Each installed .pc file must name, as an absolute path, the
# prefix its files were installed under (never DESTDIR, never a path
# relative to the .pc file); a C consumer built with pkg-config from each
# tree must compile, link and run against that tree; and a consumer built
# with find_package from one of the prefixes too. A static build's consumers
# link with `pkg-config --static`. Everything it makes is removed on exit.
#   prefixes.sh BUILD_DIR SOURCE_DIR [CMAKE] [CC] [EXTRA_FLAGS]
set -euo pipefail
. "$(dirname "$0")/preamble.sh"
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
cmake=${3:-cmake}
cc=${4:-cc}
flags=${5:-}
consumer=$src/tests/package/consumer

work=$(mktemp -d "${TMPDIR:-/tmp}/drannel-prefixes.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR CMAKE_PREFIX_PATH DESTDIR

fail() { echo "$1" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
configured=$(cache CMAKE_INSTALL_PREFIX)
static=
[ "$(cache BUILD_SHARED_LIBS)" = OFF ] && static=--static

# check NAME ROOT PREFIX: the tree installed under ROOT (DESTDIR, or empty)
# for PREFIX: its .pc file names PREFIX, and a consumer built through it runs.
check() {
  local name=$1 root=$2 prefix=$3 pc libdir
  pc=$(find "$root$prefix" -name drannel-http-transport.pc -print -quit)
  [ -n "$pc" ] || fail "$name: no drannel-http-transport.pc under $root$prefix"
  grep -qx "prefix=$prefix" "$pc" || { cat "$pc" >&2; fail "$name: the .pc file does not name the prefix $prefix"; }
  if grep -E 'pcfiledir' "$pc" >&2; then
    fail "$name: the .pc file is relative to its own location (above)"
  fi
  libdir=$(dirname "$(dirname "$pc")")
  # As a package build finds a staged tree: the sysroot prefixes the paths.
  local -a env=(PKG_CONFIG_PATH="$libdir/pkgconfig")
  [ -z "$root" ] || env+=(PKG_CONFIG_SYSROOT_DIR="$root")
  local cflags libs
  cflags=$(env "${env[@]}" pkg-config --print-errors --cflags drannel-http-transport)
  libs=$(env "${env[@]}" pkg-config --print-errors $static --libs drannel-http-transport)
  # shellcheck disable=SC2086
  "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $flags $cflags "$consumer/consumer.c" \
    -o "$work/$name" $libs -Wl,-rpath,"$libdir" >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log" >&2; fail "$name: the consumer does not build with pkg-config ($cflags $libs)"; }
  if [ -z "$static" ] && ! ldd "$work/$name" | grep -F "$libdir/libdrannel-http-transport.so.1" >/dev/null; then
    ldd "$work/$name" >&2
    fail "$name: the consumer does not load the library installed under $libdir"
  fi
  "$work/$name" >/dev/null || fail "$name: the consumer failed"
  echo "$name: prefix=$prefix, consumer built with pkg-config and run"
}

# Two prefixes of different lengths, neither the configured one.
one=$work/one
two=$work/a-second-prefix/of/another/length
"$cmake" --install "$build" --prefix "$one" >"$work/install-one.log"
"$cmake" --install "$build" --prefix "$two" >"$work/install-two.log"
DESTDIR=$work/stage "$cmake" --install "$build" >"$work/install-stage.log"
DESTDIR=$work/stage-two "$cmake" --install "$build" --prefix /opt/drannel-test >"$work/install-stage-two.log"

echo "== pkg-config"
check prefix-one "" "$one"
check prefix-two "" "$two"
check destdir "$work/stage" "$configured"
check destdir-prefix "$work/stage-two" /opt/drannel-test
if grep -rlF "$work/stage" "$work/stage" >&2; then
  fail "staged files (above) name the staging directory"
fi

echo "== find_package"
"$cmake" -S "$consumer" -B "$work/consumer-cmake" \
  -DCMAKE_PREFIX_PATH="$two" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "find_package: configure failed"; }
"$cmake" --build "$work/consumer-cmake" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "find_package: build failed"; }
if [ -z "$static" ] && ! ldd "$work/consumer-cmake/consumer" | grep -F "$two/" >/dev/null; then
  ldd "$work/consumer-cmake/consumer" >&2
  fail "find_package: the consumer does not load the library installed under $two"
fi
"$work/consumer-cmake/consumer" >/dev/null || fail "find_package: the consumer failed"
echo "find_package: consumer built from $two and run"
