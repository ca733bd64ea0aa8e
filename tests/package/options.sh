#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures this source tree as distributions and users do, in temporary
# build directories, and checks what each configuration builds and installs:
#  - a distribution's own hardening flags are kept, not overridden, and the
#    library built with them still has the hardening the ABI tests demand;
#  - drannel-get's install RPATH only outside system prefixes;
#  - without the tests no tour program, without the examples no drannel-get
#    and no drannel-get(1);
#  - with the tests but no mandoc (and no examples) the configure succeeds,
#    the manual pages' checks pass and their lint checks skip, saying why.
# Everything it makes is removed on exit.
#   options.sh SOURCE_DIR [CMAKE] [CC] [CXX]
set -euo pipefail
. "$(dirname "$0")/preamble.sh"
src=$(cd "$1" && pwd)
cmake=${2:-cmake}
cc=${3:-cc}
cxx=${4:-c++}

work=$(mktemp -d "${TMPDIR:-/tmp}/drannel-options.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS DESTDIR

fail() { echo "$1" >&2; exit 1; }

# configure NAME [cmake arguments...]: the library alone unless asked.
configure() {
  local name=$1
  shift
  "$cmake" -S "$src" -B "$work/$name" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DDRANNEL_BUILD_TESTS=OFF -DDRANNEL_BUILD_EXAMPLES=OFF \
    -DDRANNEL_BUILD_MAN=OFF "$@" >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log" >&2; fail "$name: configure failed"; }
}
# What a configuration builds and installs (read whole, so that a grep -q
# that stops early cannot fail the pipeline).
targets() { "$cmake" --build "$work/$1" --target help >"$work/$1.targets"; cat "$work/$1.targets"; }
installs() { find "$work/$1" -name cmake_install.cmake -exec cat {} + >"$work/$1.installs"; cat "$work/$1.installs"; }
cache() { sed -n "s/^$2:[A-Z]*=//p" "$work/$1/CMakeCache.txt"; }

echo "== a distribution's flags"
# As Debian's build flags come (CPPFLAGS folded into CFLAGS and CXXFLAGS),
# with choices that differ from the project's own: fortify level 2, the
# plain stack protector, relro but nothing about now.
dist_c="-g -O2 -fstack-protector -Wformat -Werror=format-security -D_FORTIFY_SOURCE=2 -ffile-prefix-map=$work=."
CFLAGS=$dist_c CXXFLAGS=$dist_c LDFLAGS="-Wl,-z,relro" \
  configure distro -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmd=$(grep -E '"command": .*/drannel_http_util\.cpp"' "$work/distro/compile_commands.json") ||
  fail "no compile command for drannel_http_util.cpp"
# The project's own flags, matched as whole words of the command: the
# distribution's -ffile-prefix-map names $work, which may lie inside $src.
read -ra words <<<"$cmd"
for own in -D_FORTIFY_SOURCE=3 -U_FORTIFY_SOURCE -fstack-protector-strong \
  "-ffile-prefix-map=$src/=" "-ffile-prefix-map=$work/distro=."; do
  for word in "${words[@]}"; do
    if [ "$word" = "$own" ]; then
      echo "$cmd" >&2
      fail "distro: the project adds $own over the distribution's flags"
    fi
  done
done
grep -qF -- -D_FORTIFY_SOURCE=2 <<<"$cmd" || fail "distro: the distribution's fortify level is lost"
link=$work/distro/CMakeFiles/drannel-http-transport.dir/link.txt
[ "$(grep -o -- '-z,relro' "$link" | wc -l)" -eq 1 ] || { cat "$link" >&2; fail "distro: relro given other than once"; }
grep -qF -- '-z,now' "$link" || { cat "$link" >&2; fail "distro: the project's -z,now is missing"; }
"$cmake" --build "$work/distro" --target drannel-http-transport -j2 >"$work/distro-build.log" 2>&1 ||
  { cat "$work/distro-build.log" >&2; fail "distro: build failed"; }
so=$work/distro/libdrannel-http-transport.so.1.0.0
# What the AbiHardening tests require, on this build.
readelf -d -W "$so" | grep -E '\(FLAGS\).*BIND_NOW' >/dev/null || fail "distro: not bound at load"
readelf -l -W "$so" | grep -q '^ *GNU_RELRO' || fail "distro: no RELRO segment"
readelf -l -W "$so" | grep -E '^ *GNU_STACK .* RW ' >/dev/null || fail "distro: executable stack"
nm -D --undefined-only "$so" | grep -q __stack_chk_fail || fail "distro: no stack protector"
nm -D --undefined-only "$so" | grep -q '_chk@' || fail "distro: no fortified calls"
echo "distro: the distribution's flags kept, the library hardened"

echo "== drannel-get's install RPATH"
configure usr -DCMAKE_INSTALL_PREFIX=/usr -DDRANNEL_BUILD_EXAMPLES=ON
[ "$(cache usr DRANNEL_INSTALL_RPATH)" = OFF ] || fail "prefix /usr: DRANNEL_INSTALL_RPATH is not OFF"
if installs usr | grep -F 'NEW_RPATH' | grep -vF 'NEW_RPATH ""' >&2; then
  fail "prefix /usr: drannel-get is installed with an RPATH (above)"
fi
installs usr | grep -qF 'NEW_RPATH ""' || fail "prefix /usr: drannel-get keeps its build tree's RPATH"
configure opt -DCMAKE_INSTALL_PREFIX=/opt/drannel -DDRANNEL_BUILD_EXAMPLES=ON \
  -DCMAKE_INSTALL_DOCDIR=share/doc/libdrannel-http-transport1
[ "$(cache opt DRANNEL_INSTALL_RPATH)" = ON ] || fail "prefix /opt/drannel: DRANNEL_INSTALL_RPATH is not ON"
installs opt | grep -F 'NEW_RPATH "\$ORIGIN/../lib"' >/dev/null ||
  fail "prefix /opt/drannel: drannel-get is installed without its \$ORIGIN RPATH"
echo "rpath: none in /usr, \$ORIGIN/../lib in /opt/drannel"

echo "== the licence's folder"
installs usr | grep -F '}/share/doc/libdrannel-http-transport" TYPE FILE FILES "'"$src"'/LICENSE"' >/dev/null ||
  fail "prefix /usr: the licence is not installed in share/doc/libdrannel-http-transport"
installs opt | grep -F '}/share/doc/libdrannel-http-transport1" TYPE FILE FILES "'"$src"'/LICENSE"' >/dev/null ||
  fail "CMAKE_INSTALL_DOCDIR: the licence is not installed where it names"
echo "licence: in the documentation folder, or in CMAKE_INSTALL_DOCDIR"

echo "== what is built without the tests and without the examples"
configure plain -DDRANNEL_BUILD_MAN=ON
if targets plain | grep -E '^\.\.\. (tour_|drannel-get)' >&2; then
  fail "tests and examples off: tour programs or drannel-get are built (above)"
fi
if installs plain | grep -F 'drannel-get.1' >&2; then
  fail "examples off: drannel-get(1) is installed without the program"
fi
installs plain | grep -F 'drannel_md5.3' >/dev/null || fail "examples off: the library's pages are not installed"
configure examples -DDRANNEL_BUILD_MAN=ON -DDRANNEL_BUILD_EXAMPLES=ON
targets examples | grep -q '^\.\.\. drannel-get$' || fail "examples on: no drannel-get"
if targets examples | grep -E '^\.\.\. tour_' >&2; then
  fail "tests off: the tour programs are built (above)"
fi
installs examples | grep -F 'drannel-get.1' >/dev/null || fail "examples on: drannel-get(1) is not installed"
# Executables are linked as position-independent, as they are compiled.
link=$(find "$work/examples" -path '*/drannel-get.dir/link.txt' -print -quit)
[ -n "$link" ] && grep -qE -- '(^| )-pie( |$)' "$link" || { cat "$link" >&2; fail "examples on: drannel-get is not linked -pie"; }
echo "tests and examples off: the library alone; examples on: drannel-get and its page"

echo "== the tests without mandoc"
configure nomandoc -DDRANNEL_BUILD_TESTS=ON -DDRANNEL_BUILD_MAN=ON -DDRANNEL_MANDOC=/nonexistent/mandoc
"$cmake" --build "$work/nomandoc" --target test_man_pages -j2 >"$work/nomandoc-build.log" 2>&1 ||
  { cat "$work/nomandoc-build.log" >&2; fail "nomandoc: build failed"; }
prog=$(find "$work/nomandoc" -name test_man_pages -type f -perm -u+x -print -quit)
# All the page checks pass in this build without drannel-get (whose page it
# leaves out) ...
"$prog" >"$work/nomandoc-all.out" 2>&1 ||
  { cat "$work/nomandoc-all.out" >&2; fail "nomandoc: the manual page checks fail"; }
# ... and the ones that need mandoc skip, saying why.
"$prog" --gtest_filter='*LintsClean*:Checks.MandocReportsABrokenPage' >"$work/nomandoc.out" 2>&1 ||
  { cat "$work/nomandoc.out" >&2; fail "nomandoc: the lint checks fail instead of skipping"; }
grep -q '\[  SKIPPED \]' "$work/nomandoc.out" && grep -q 'mandoc not found' "$work/nomandoc.out" ||
  { cat "$work/nomandoc.out" >&2; fail "nomandoc: the lint checks do not skip with their reason"; }
if grep -q '\[       OK \]' "$work/nomandoc.out"; then
  cat "$work/nomandoc.out" >&2
  fail "nomandoc: a lint check passed without mandoc"
fi
echo "nomandoc: configured; the lint checks skip, saying mandoc is missing"
