#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: reproducible installs. Builds the library and drannel-get (with their
# manual pages, tests off) twice, from clean copies of the tree in two
# different directories of different path lengths, under a different umask,
# time zone and locale, installs each with DESTDIR into a staging directory
# as a package build does (prefix /usr), and requires the two installed
# trees to be identical byte for byte, modes and links included. Also checks
# that nothing installed names either build directory and that drannel-get
# carries no RPATH in a system prefix. Everything it makes is removed on exit.
#   scripts/ci-repro.sh
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
jobs=4

work=$(mktemp -d "${TMPDIR:-/tmp}/drannel-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS DESTDIR SOURCE_DATE_EPOCH

# Everything but version control and build directories.
copy_tree() {
  local to=$1 entry
  mkdir -p "$to"
  for entry in "$src"/* "$src"/.[!.]*; do
    [ -e "$entry" ] || continue
    case $(basename "$entry") in .git) continue ;; esac
    [ -f "$entry/CMakeCache.txt" ] && continue
    cp -r "$entry" "$to/"
  done
}

# build_and_install DIR UMASK TZ LOCALE
build_and_install() {
  local dir=$1
  (
    umask "$2"
    export TZ=$3 LC_ALL=$4
    copy_tree "$dir/source"
    cmake -S "$dir/source" -B "$dir/build" -DCMAKE_INSTALL_PREFIX=/usr \
      -DDRANNEL_BUILD_TESTS=OFF -DDRANNEL_BUILD_EXAMPLES=ON -DDRANNEL_BUILD_MAN=ON \
      >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log" >&2; exit 1; }
    cmake --build "$dir/build" -j"$jobs" >"$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; exit 1; }
    DESTDIR=$dir/stage cmake --install "$dir/build" >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log" >&2; exit 1; }
  )
}

one=$work/a
two=$work/second-build-in-a-longer-directory-name
echo "== build 1: $one (umask 022, UTC, C)"
build_and_install "$one" 022 UTC C
echo "== build 2: $two (umask 002, Pacific/Auckland, C.UTF-8)"
build_and_install "$two" 002 Pacific/Auckland C.UTF-8

# The trees' file lists with type, mode and link target, then their bytes.
listing() {
  (cd "$1" && find . -printf '%y %m %p %l\n' | LC_ALL=C sort)
}
status=0
if ! diff <(listing "$one/stage") <(listing "$two/stage") >"$work/list.diff"; then
  echo "the installed trees differ in their files, modes or links:" >&2
  cat "$work/list.diff" >&2
  status=1
fi
if ! diff -r --no-dereference "$one/stage" "$two/stage" >"$work/bytes.diff" 2>&1; then
  echo "the installed trees differ in their bytes:" >&2
  cat "$work/bytes.diff" >&2
  status=1
fi
for dir in "$one" "$two"; do
  if grep -rlF "$dir" "$dir/stage" >&2; then
    echo "installed files (above) name the build directory $dir" >&2
    status=1
  fi
done
get=$one/stage/usr/bin/drannel-get
[ -x "$get" ] || { echo "drannel-get is not installed" >&2; status=1; }
if readelf -d "$get" | grep -E '\((RPATH|RUNPATH)\)' >&2; then
  echo "drannel-get carries an RPATH in the system prefix /usr" >&2
  status=1
fi
[ "$status" -eq 0 ] || exit 1
echo "$(find "$one/stage" -type f | wc -l) installed files, identical in both builds"
