#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the consumer program in a project that embeds this source tree, once
# with add_subdirectory and once with FetchContent from the local directory
# (no network), and runs it (and once with BUILD_SHARED_LIBS=OFF, which gives
# the static archive). Each time the embedding project must get
# drannel::drannel-http-transport and nothing else: no tests, examples or
# benchmarks of this project, no need for GoogleTest, and none of this
# project's warning or sanitizer flags on its own code. Everything it makes
# is removed on exit.
#   embed.sh SOURCE_DIR [CMAKE] [CC] [CXX]
set -euo pipefail
. "$(dirname "$0")/preamble.sh"
src=$(cd "$1" && pwd)
cmake=${2:-cmake}
cc=${3:-cc}
cxx=${4:-c++}
here=$src/tests/package

work=$(mktemp -d "${TMPDIR:-/tmp}/drannel-embed.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH CFLAGS CXXFLAGS LDFLAGS

# Flags this project gives its own targets only.
own_flags='-Wshadow|-Wconversion|-fno-exceptions|-fno-rtti|-fvisibility=hidden|-fsanitize|DRANNEL_BUILDING_LIBRARY'
# What a build of this project's own tests, examples or benchmarks would add.
own_targets='^\.\.\. (test_|oom_|c_abi_layout|drannel_test_support|drannel_failalloc|drannel-get|tour_|bench_|fuzz)'

fail() { echo "$1" >&2; exit 1; }

# configure DIR WAY [cmake arguments...]: GoogleTest and OpenSSL, which only
# this project's tests use, are made unfindable.
configure() {
  local dir=$1 way=$2
  shift 2
  "$cmake" -S "$here/embed" -B "$dir" -DDRANNEL_SOURCE="$src" -DDRANNEL_EMBED="$way" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DFETCHCONTENT_FULLY_DISCONNECTED=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON \
    "$@" >"$dir.configure.log" 2>&1
}

# The compile command of one source file in DIR's compile_commands.json.
command_for() {
  grep -E "\"command\": .*/$2\"" "$1/compile_commands.json" ||
    fail "no compile command for $2 in $1"
}

for way in subdirectory fetchcontent; do
  echo "== $way"
  dir=$work/$way
  configure "$dir" "$way" || { cat "$dir.configure.log" >&2; fail "$way: configure failed"; }

  targets=$("$cmake" --build "$dir" --target help)
  grep -q '^\.\.\. consumer$' <<<"$targets" || fail "$way: no consumer target"
  grep -q '^\.\.\. drannel-http-transport$' <<<"$targets" || fail "$way: no library target"
  if grep -E "$own_targets" <<<"$targets" >&2; then
    fail "$way: the embedding project builds this project's own programs (above)"
  fi

  # The library is built with this project's flags, the consumer with its own.
  command_for "$dir" drannel_http_util.cpp | grep -- -Wconversion >/dev/null ||
    fail "$way: the library is not built with its own warnings"
  if command_for "$dir" consumer.c | grep -Eo -- "$own_flags" >&2; then
    fail "$way: the consumer is compiled with this project's flags (above)"
  fi

  "$cmake" --build "$dir" >"$dir.build.log" 2>&1 ||
    { cat "$dir.build.log" >&2; fail "$way: build failed"; }
  lib=$(find "$dir" -name libdrannel-http-transport.so.1 -print -quit)
  [ -n "$lib" ] || fail "$way: no libdrannel-http-transport.so.1 in the build"
  ldd "$dir/consumer" | grep "$lib" >/dev/null ||
    { ldd "$dir/consumer" >&2; fail "$way: consumer does not resolve the embedded library"; }
  "$dir/consumer" || fail "$way: consumer failed"
  echo "$way: ok"
done

echo "== sanitizers stay with the library"
dir=$work/sanitized
configure "$dir" subdirectory -DDRANNEL_SANITIZE=address,undefined ||
  { cat "$dir.configure.log" >&2; fail "sanitized: configure failed"; }
command_for "$dir" drannel_http_util.cpp | grep -- -fsanitize=address,undefined >/dev/null ||
  fail "sanitized: the library is not built with the sanitizers"
if command_for "$dir" consumer.c | grep -Eo -- "$own_flags" >&2; then
  fail "sanitized: the consumer is compiled with this project's flags (above)"
fi
if grep -o -- '-fsanitize[^ ]*' "$dir/CMakeFiles/consumer.dir/link.txt" >&2; then
  fail "sanitized: the consumer is linked with this project's sanitizers (above)"
fi
echo "sanitized: ok"

# An embedding project that builds its libraries static gets the static
# archive under the same target, and its program loads no copy of the library.
echo "== BUILD_SHARED_LIBS=OFF"
dir=$work/static
configure "$dir" subdirectory -DBUILD_SHARED_LIBS=OFF ||
  { cat "$dir.configure.log" >&2; fail "static: configure failed"; }
"$cmake" --build "$dir" >"$dir.build.log" 2>&1 || { cat "$dir.build.log" >&2; fail "static: build failed"; }
[ -n "$(find "$dir" -name libdrannel-http-transport.a -print -quit)" ] || fail "static: no static archive in the build"
if find "$dir" -name 'libdrannel-http-transport.so*' | grep . >&2 ||
   readelf -d "$dir/consumer" | grep -E 'NEEDED.*(libdrannel|libstdc)' >&2; then
  fail "static: a shared library was built, or the consumer loads the above"
fi
"$dir/consumer" >/dev/null || fail "static: consumer failed"
echo "static: ok"

# The configurations above succeed without GoogleTest only because nothing
# looks for it: asking for the tests must fail the same way.
echo "== the tests, asked for, need GoogleTest"
dir=$work/with-tests
if configure "$dir" subdirectory -DDRANNEL_BUILD_TESTS=ON; then
  fail "with-tests: configured although GoogleTest was unfindable"
fi
grep -q GTest "$dir.configure.log" ||
  { cat "$dir.configure.log" >&2; fail "with-tests: failed, but not for want of GoogleTest"; }
echo "with-tests: refused for want of GoogleTest, as it should"
