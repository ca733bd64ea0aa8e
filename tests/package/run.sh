#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree into a staging directory (DESTDIR, as a package
# build does) and checks what is installed: the library's links and SONAME,
# the licence, no RPATH into the build tree, a pkg-config file that names the
# absolute prefix and needs no other package's, the C++ headers' C++20 guard
# and the interface targets. Builds the consumer programs against it through
# pkg-config and through find_package and runs them. A static build
# (BUILD_SHARED_LIBS=OFF) installs the archive alone, and its .pc file
# requires libcurl for `pkg-config --static`: its consumers link with that,
# the C ones with the C compiler and no C++ runtime, and load no
# libdrannel-http-transport. Everything it makes is removed on exit.
#   run.sh BUILD_DIR SOURCE_DIR [CMAKE] [CC] [EXTRA_FLAGS] [CXX]
set -euo pipefail
. "$(dirname "$0")/preamble.sh"
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
cmake=${3:-cmake}
cc=${4:-cc}
flags=${5:-}
cxx=${6:-c++}
here=$src/tests/package

work=$(mktemp -d "${TMPDIR:-/tmp}/drannel-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage
# Nothing from the build tree may leak into what the consumer sees.
unset LD_LIBRARY_PATH PKG_CONFIG_PATH PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR CMAKE_PREFIX_PATH

fail() { echo "$1" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
install_prefix=$(cache CMAKE_INSTALL_PREFIX)
static=
[ "$(cache BUILD_SHARED_LIBS)" = OFF ] && static=--static

DESTDIR=$stage "$cmake" --install "$build" >"$work/install.log"
prefix=$stage$install_prefix

if [ -n "$static" ]; then
  lib=$(find "$prefix" -name libdrannel-http-transport.a -print -quit)
  [ -n "$lib" ] || fail "installed tree has no libdrannel-http-transport.a"
  if find "$prefix" -name 'libdrannel-http-transport.so*' | grep . >&2; then
    fail "a static build installs a shared object (above)"
  fi
  libdir=$(dirname "$lib")
else
lib=$(find "$prefix" -name libdrannel-http-transport.so -print -quit)
[ -n "$lib" ] || { echo "installed tree has no libdrannel-http-transport.so" >&2; exit 1; }
libdir=$(dirname "$lib")
# The plain name is a link to the SONAME, which is a link to the real file.
[ "$(readlink "$lib")" = libdrannel-http-transport.so.1 ] ||
  { echo "libdrannel-http-transport.so does not link to .so.1" >&2; exit 1; }
[ "$(readlink "$libdir/libdrannel-http-transport.so.1")" = libdrannel-http-transport.so.1.0.0 ] ||
  { echo "libdrannel-http-transport.so.1 does not link to .so.1.0.0" >&2; exit 1; }
objdump -p "$libdir/libdrannel-http-transport.so.1.0.0" | grep 'SONAME *libdrannel-http-transport\.so\.1$' >/dev/null ||
  { echo "wrong SONAME" >&2; exit 1; }
fi

# needed EXE: the shared libraries it loads by name.
needed() { LC_ALL=C readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

# run_consumer EXE HOW [c]: runs a consumer and checks that it loaded the
# installed library; with a static build, that it loads none, and a C one
# (c) no C++ runtime either.
run_consumer() {
  local exe=$1 how=$2 lang=${3:-}
  if [ -n "$static" ]; then
    needed "$exe" >"$work/needed"
    if grep '^libdrannel' "$work/needed" >&2; then
      fail "$how: a consumer of the static archive loads the above"
    fi
    if [ "$lang" = c ] && grep '^libstdc++' "$work/needed" >&2; then
      fail "$how: a C consumer of the static archive needs the C++ runtime"
    fi
  elif ! ldd "$exe" | grep "$libdir/libdrannel-http-transport.so.1" >/dev/null; then
    echo "$how: consumer does not resolve the installed library:" >&2
    ldd "$exe" >&2
    exit 1
  fi
  "$exe" || { echo "$how: consumer failed" >&2; exit 1; }
  echo "$how: ok"
}

echo "== licence"
cmp "$src/LICENSE" "$prefix/share/doc/libdrannel-http-transport/LICENSE" ||
  fail "the licence is not installed as share/doc/libdrannel-http-transport/LICENSE"
echo "licence: ok"

echo "== no RPATH into the build tree"
# Every installed ELF file: an RPATH or RUNPATH may only be relative to the
# file itself ($ORIGIN); an absolute one (the build tree's, above all) would
# point wherever the package was built.
while IFS= read -r -d '' f; do
  head -c 4 "$f" | grep -q 'ELF' || continue
  paths=$(readelf -d -W "$f" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
  [ -n "$paths" ] || continue
  IFS=: read -ra entries <<<"$paths"
  for e in "${entries[@]}"; do
    case $e in
      '$ORIGIN' | '$ORIGIN/'*) ;;
      *) fail "${f#"$stage"} carries the RPATH entry $e (all of it: $paths)" ;;
    esac
  done
done < <(find "$stage" -type f -print0)
if [ "$(cache DRANNEL_INSTALL_RPATH)" = OFF ] && [ -f "$prefix/bin/drannel-get" ] &&
   readelf -d "$prefix/bin/drannel-get" | grep -E '\((RPATH|RUNPATH)\)' >&2; then
  fail "drannel-get carries an RPATH although DRANNEL_INSTALL_RPATH is OFF"
fi
echo "rpath: ok"

echo "== pkg-config"
pc=$libdir/pkgconfig/drannel-http-transport.pc
# The absolute install prefix, so that pkg-config can tell a system
# directory; and with the shared library no other package's .pc file is
# needed: libcurl is its own business. The static archive's file requires
# libcurl for static linking, and nothing more.
grep -qx "prefix=$install_prefix" "$pc" || { cat "$pc" >&2; fail "the .pc file does not name the prefix $install_prefix"; }
if grep -E 'pcfiledir' "$pc" >&2; then
  fail "the .pc file is relative to its location (above)"
fi
if [ -n "$static" ]; then
  [ "$(grep '^Requires' "$pc")" = "Requires.private: libcurl" ] ||
    { cat "$pc" >&2; fail "the static archive's .pc file does not require libcurl privately, and it alone"; }
elif grep -E '^Requires' "$pc" >&2; then
  fail "the .pc file requires other packages (above)"
fi
# Found in the staging directory as a package build finds it: the sysroot
# prefixes the paths, and only this .pc file can be found (no libcurl.pc),
# or for the static archive this one and the system's.
system_pc_path=$(pkg-config --variable pc_path pkg-config)
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage
[ -z "$static" ] || PKG_CONFIG_LIBDIR+=:$system_pc_path
pkg-config --print-errors --exists 'drannel-http-transport >= 1.0'
pkg-config --print-errors --cflags --libs drannel-http-transport >"$work/pc-flags" ||
  fail "pkg-config --cflags --libs fails without libcurl's .pc file"
if grep -i curl "$work/pc-flags" >&2; then
  fail "pkg-config hands consumers libcurl's flags (above)"
fi
if [ -n "$static" ] && ! pkg-config --static --libs drannel-http-transport | grep -- -lcurl >/dev/null; then
  fail "pkg-config --static --libs does not link libcurl"
fi
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $flags \
  $(pkg-config --cflags drannel-http-transport) "$here/consumer/consumer.c" \
  -o "$work/consumer-pc" $(pkg-config $static --libs drannel-http-transport) -Wl,-rpath,"$libdir"
run_consumer "$work/consumer-pc" pkg-config c
# Linked into a program, the static archive adds nothing run at load: the
# program's constructor table is an empty program's (the sanitizers add their
# own to every instrumented object).
if [ -n "$static" ] && [[ $flags != *-fsanitize* ]]; then
  init_array() {
    LC_ALL=C readelf -S -W "$1" | sed -n 's/.* \.init_array *[A-Z_]* *[0-9a-f]* [0-9a-f]* \([0-9a-f]*\) .*/\1/p'
  }
  printf 'int main(void) { return 0; }\n' >"$work/empty.c"
  # shellcheck disable=SC2086
  "$cc" $flags "$work/empty.c" -o "$work/empty"
  [ "$(init_array "$work/consumer-pc")" = "$(init_array "$work/empty")" ] ||
    fail "a program linked with the static archive runs more at load ($(init_array "$work/consumer-pc") bytes of .init_array, an empty one $(init_array "$work/empty"))"
  echo "static archive: nothing run at load"
fi
# A host defining names the library uses inside itself links, and each side
# keeps its own (in the static archive they are local to its one object).
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $flags \
  $(pkg-config --cflags drannel-http-transport) "$here/consumer/clash.c" \
  -o "$work/clash" $(pkg-config $static --libs drannel-http-transport) -Wl,-rpath,"$libdir"
run_consumer "$work/clash" "a host with the library's internal names" c
[ -f "$prefix/include/drannel/http.hpp" ] ||
  { echo "installed tree has no include/drannel/http.hpp" >&2; exit 1; }
# Every C++ header of the source tree, its folders included, is installed.
while IFS= read -r h; do
  [ -f "$prefix/include/$h" ] || fail "installed tree has no include/$h"
done < <(cd "$src/include" && find drannel -name '*.hpp' | LC_ALL=C sort)
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror $flags \
  $(pkg-config --cflags drannel-http-transport) "$here/consumer_cpp/consumer.cpp" \
  -o "$work/consumer-cpp-pc" $(pkg-config $static --libs drannel-http-transport) -Wl,-rpath,"$libdir"
run_consumer "$work/consumer-cpp-pc" "pkg-config (C++)"

echo "== the C++ headers before C++20"
# One error, naming C++20, and nothing after it: not pages of them.
for h in http.hpp testing.hpp testing_gtest.hpp cassette.hpp; do
  printf '#include <drannel/%s>\nint main() { drannel::http::transport t; (void)t; return 0; }\n' "$h" \
    >"$work/cxx17.cpp"
  # shellcheck disable=SC2046
  if "$cxx" -std=c++17 $(pkg-config --cflags drannel-http-transport) -c "$work/cxx17.cpp" \
       -o "$work/cxx17.o" >"$work/cxx17.log" 2>&1; then
    fail "drannel/$h compiled as C++17"
  fi
  errors=$(grep -c 'error' "$work/cxx17.log" || true)
  if [ "$errors" -ne 1 ] || ! grep -q "error: .*needs C++20" "$work/cxx17.log"; then
    cat "$work/cxx17.log" >&2
    fail "drannel/$h as C++17: $errors errors, expected the one naming C++20"
  fi
done
echo "C++17: one error naming C++20 for each header"
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR

echo "== find_package"
"$cmake" -S "$here/consumer" -B "$work/consumer-cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/configure.log" || { cat "$work/configure.log" >&2; exit 1; }
"$cmake" --build "$work/consumer-cmake" >"$work/build.log" || { cat "$work/build.log" >&2; exit 1; }
run_consumer "$work/consumer-cmake/consumer" find_package c

"$cmake" -S "$here/consumer_cpp" -B "$work/consumer-cpp-cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/configure-cpp.log" || { cat "$work/configure-cpp.log" >&2; exit 1; }
"$cmake" --build "$work/consumer-cpp-cmake" >"$work/build-cpp.log" || { cat "$work/build-cpp.log" >&2; exit 1; }
run_consumer "$work/consumer-cpp-cmake/consumer_cpp" "find_package (C++, drannel::http_cpp from a C++17 project)"

echo "== drannel::cassette"
# configure_cassette NAME [cmake arguments...]
configure_cassette() {
  local name=$1
  shift
  "$cmake" -S "$here/consumer_cassette" -B "$work/$name" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    "$@" >"$work/$name.log" 2>&1
}
configure_cassette cassette -DDRANNEL_COMPONENTS=cassette ||
  { cat "$work/cassette.log" >&2; fail "cassette: configure failed"; }
"$cmake" --build "$work/cassette" >"$work/cassette-build.log" 2>&1 ||
  { cat "$work/cassette-build.log" >&2; fail "cassette: build failed"; }
run_consumer "$work/cassette/consumer_cassette" "find_package (drannel::cassette)"
# Without nlohmann-json (the system prefixes, where its package file is,
# ignored): one CMake error that names it, asked for as a component
# (find_package fails) or not (the link to the target fails).
for components in cassette ""; do
  name=no-json-${components:-plain}
  if configure_cassette "$name" -DDRANNEL_COMPONENTS="$components" \
       -DCMAKE_IGNORE_PREFIX_PATH="/usr;/usr/local"; then
    fail "$name: configured without nlohmann-json"
  fi
  errors=$(grep -c '^CMake Error' "$work/$name.log" || true)
  if [ "$errors" -ne 1 ] || ! grep -q 'nlohmann_json' "$work/$name.log"; then
    cat "$work/$name.log" >&2
    fail "$name: $errors CMake errors, expected one naming nlohmann_json"
  fi
  echo "$name: one CMake error naming nlohmann_json"
done
