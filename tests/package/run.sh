#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds the consumer
# program against it twice, through pkg-config and through find_package, then
# runs both. Everything it makes is removed on exit.
#   run.sh BUILD_DIR SOURCE_DIR [CMAKE] [CC] [EXTRA_FLAGS] [CXX]
set -euo pipefail
build=$1
src=$2
cmake=${3:-cmake}
cc=${4:-cc}
flags=${5:-}
cxx=${6:-c++}
here=$src/tests/package

work=$(mktemp -d "${TMPDIR:-/tmp}/drannel-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
# Nothing from the build tree may leak into what the consumer sees.
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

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

# Runs a consumer and checks that it loaded the installed library.
run_consumer() {
  local exe=$1 how=$2
  if ! ldd "$exe" | grep "$libdir/libdrannel-http-transport.so.1" >/dev/null; then
    echo "$how: consumer does not resolve the installed library:" >&2
    ldd "$exe" >&2
    exit 1
  fi
  "$exe" || { echo "$how: consumer failed" >&2; exit 1; }
  echo "$how: ok"
}

echo "== pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
pkg-config --print-errors --exists 'drannel-http-transport >= 1.0'
pkg-config --static --libs drannel-http-transport | grep -- '-lcurl' >/dev/null ||
  { echo "pkg-config --static does not bring libcurl" >&2; exit 1; }
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $flags \
  $(pkg-config --cflags drannel-http-transport) "$here/consumer/consumer.c" \
  -o "$work/consumer-pc" $(pkg-config --libs drannel-http-transport) -Wl,-rpath,"$libdir"
run_consumer "$work/consumer-pc" pkg-config
[ -f "$prefix/include/drannel/http.hpp" ] ||
  { echo "installed tree has no include/drannel/http.hpp" >&2; exit 1; }
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror $flags \
  $(pkg-config --cflags drannel-http-transport) "$here/consumer_cpp/consumer.cpp" \
  -o "$work/consumer-cpp-pc" $(pkg-config --libs drannel-http-transport) -Wl,-rpath,"$libdir"
run_consumer "$work/consumer-cpp-pc" "pkg-config (C++)"
unset PKG_CONFIG_PATH

echo "== find_package"
"$cmake" -S "$here/consumer" -B "$work/consumer-cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/configure.log" || { cat "$work/configure.log" >&2; exit 1; }
"$cmake" --build "$work/consumer-cmake" >"$work/build.log" || { cat "$work/build.log" >&2; exit 1; }
run_consumer "$work/consumer-cmake/consumer" find_package

"$cmake" -S "$here/consumer_cpp" -B "$work/consumer-cpp-cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/configure-cpp.log" || { cat "$work/configure-cpp.log" >&2; exit 1; }
"$cmake" --build "$work/consumer-cpp-cmake" >"$work/build-cpp.log" || { cat "$work/build-cpp.log" >&2; exit 1; }
run_consumer "$work/consumer-cpp-cmake/consumer_cpp" "find_package (C++)"
