#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Holds the shared object to its committed binary interface.
#   abi.sh check   LIB [INCLUDE_DIR]  compare LIB with its architecture's libabigail baseline
#   abi.sh symbols LIB                compare LIB's exported set with the symbols file
#   abi.sh update  LIB [INCLUDE_DIR]  rewrite both files from LIB (an intended change,
#                                     or the first build on a new architecture)
# LIB is the built libdrannel-http-transport.so.1.0.0 and INCLUDE_DIR the
# public headers it was built from (default: this tree's include/). check and
# symbols print the report and exit 1 on any difference; check exits 77 when
# LIB carries no debug info, since there is then no interface to compare, or
# when no baseline exists for the architecture.
# The baseline is per architecture (type sizes and layouts differ between
# them): abi/ARCH/libdrannel-http-transport.abi, ARCH being $DRANNEL_ABI_ARCH
# when set (the build passes the one it configured for), else Debian's name
# (dpkg-architecture -qDEB_HOST_ARCH), else the compiler's target triplet
# ($CC -dumpmachine). The symbols file lists names only and is the same on
# every architecture.
set -euo pipefail
# The tools' output is read: in the C locale, untranslated.
export LC_ALL=C
unset LANGUAGE

here=$(cd "$(dirname "$0")" && pwd)
arch=${DRANNEL_ABI_ARCH:-}
if [ -z "$arch" ] && command -v dpkg-architecture >/dev/null 2>&1; then
  arch=$(dpkg-architecture -qDEB_HOST_ARCH 2>/dev/null) || arch=
fi
if [ -z "$arch" ]; then
  arch=$("${CC:-cc}" -dumpmachine)
fi
baseline=$here/$arch/libdrannel-http-transport.abi
symbols=$here/libdrannel-http-transport1.symbols
supp=$here/abidw.supp
package=libdrannel-http-transport1

usage() { sed -n '2,6s/^# \{0,1\}//p' "$0" >&2; exit 2; }
[ $# -ge 2 ] || usage
cmd=$1
lib=$2
[ -f "$lib" ] || { echo "abi.sh: no such library: $lib" >&2; exit 2; }
lib=$(realpath "$lib")

work=$(mktemp -d "${TMPDIR:-/tmp}/drannel-abi.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The ABI as the public headers define it. Paths, source lines, parameter
# names and NEEDED entries (a sanitizer adds its runtime) are not part of it,
# and the type ids are content hashes: builds of one interface compare equal
# whichever compiler, build directory or sanitizer produced them, and
# rewriting the file from an unchanged build by the same compiler changes
# nothing.
dump() {
  local lib=$1 include=$2 out=$3
  abidw --headers-dir "$include" --drop-private-types --suppressions "$supp" \
    --no-corpus-path --no-comp-dir-path --no-show-locs --no-parameter-names --no-elf-needed \
    --type-id-style hash --out-file "$out" "$lib"
  # Translation units are named by the path they were compiled from; keep
  # only the part inside the tree so the committed file names no machine.
  local src
  src=$(cd "$include/.." && pwd)
  sed -i "s|path='$src/|path='|" "$out"
}

has_debug_info() {
  readelf -S --wide "$1" | grep '\.debug_info' >/dev/null
}

# The project's version: what dpkg-gensymbols records for symbols it finds new.
version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")

# dpkg-gensymbols at check level LEVEL for package version PKGVER, starting
# from the committed file. Given the package, the version and the library it
# reads no package metadata; it runs where no debian/ directory can mislead it.
symbols_of() {
  local level=$1 pkgver=$2 out=$3
  (cd "$work" && dpkg-gensymbols -c"$level" -p"$package" -v"$pkgver" \
     -e"$lib" -I"$symbols" -O"$out")
}

case $cmd in
check)
  include=${3:-$here/../include}
  if ! has_debug_info "$lib"; then
    echo "abi.sh: $lib has no debug info (build with -g, e.g. RelWithDebInfo);" \
         "its ABI cannot be compared" >&2
    exit 77
  fi
  if [ ! -f "$baseline" ]; then
    echo "abi.sh: no ABI baseline for $arch (abi/$arch/$(basename "$baseline")): create it with" \
         "'abi/abi.sh update $lib' on a $arch build, review it and commit it" >&2
    exit 77
  fi
  dump "$lib" "$include" "$work/current.abi"
  status=0
  abidiff --no-default-suppression --fail-no-debug-info \
    "$baseline" "$work/current.abi" >"$work/report" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "ABI of $lib differs from abi/$arch/$(basename "$baseline") (abidiff exit $status):" >&2
    (( status & 1 )) && echo "  - abidiff failed" >&2
    (( status & 4 )) && echo "  - the ABI changed" >&2
    (( status & 8 )) && echo "  - the change is incompatible" >&2
    cat "$work/report" >&2
    echo "If the change is intended, see \"ABI\" in doc/install.md." >&2
    exit 1
  fi
  echo "ABI matches abi/$arch/$(basename "$baseline")"
  ;;
symbols)
  # Debian's dependency rule for packages built against the -dev package.
  if ! grep -qx '\* Build-Depends-Package: libdrannel-http-transport-dev' "$symbols"; then
    echo "abi/$(basename "$symbols") lacks its '* Build-Depends-Package: libdrannel-http-transport-dev' line" >&2
    exit 1
  fi
  # Level 4: no symbol or library may appear or disappear. A symbol missing
  # counts as lost only in a package newer than the version that introduced
  # it, so the check runs as the first Debian revision of this version.
  if ! symbols_of 4 "${version:-1.0.0}-1" "$work/current.symbols" >"$work/report" 2>&1; then
    echo "exported symbols of $lib differ from abi/$(basename "$symbols"):" >&2
    cat "$work/report" >&2
    echo "If the change is intended, see \"ABI\" in doc/install.md." >&2
    exit 1
  fi
  echo "exported symbols match abi/$(basename "$symbols")"
  ;;
update)
  include=${3:-$here/../include}
  has_debug_info "$lib" || { echo "abi.sh: $lib has no debug info" >&2; exit 1; }
  mkdir -p "$(dirname "$baseline")"
  dump "$lib" "$include" "$baseline"
  # Symbols already listed keep the version that introduced them.
  symbols_of 0 "${version:-1.0.0}" "$work/new.symbols" >/dev/null
  cp "$work/new.symbols" "$symbols"
  echo "rewrote abi/$arch/$(basename "$baseline") and abi/$(basename "$symbols"); review the diff"
  ;;
*)
  usage
  ;;
esac
