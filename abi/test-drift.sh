#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows that the ABI and symbols checks catch drift: copies the tree into a
# temporary folder, builds the shared object from it unchanged (both checks
# pass) and with one deliberate change at a time, and requires the checks
# that can see each change to fail on it and name it. The tree itself is
# never touched; the folder is removed on exit.
#   test-drift.sh SOURCE_DIR [CMAKE] [CC] [CXX]
set -euo pipefail
# The tools' output is read: in the C locale, untranslated.
export LC_ALL=C
unset LANGUAGE
# A cross build's toolchain file (with its emulator) goes to the copy's configure.
cross=()
if [ -n "${DRANNEL_CROSSCOMPILING:-}" ]; then
  if [ -z "${DRANNEL_TOOLCHAIN_FILE:-}" ]; then
    echo "skipped: a cross build without a toolchain file, which the copy's configure would need"
    exit 77
  fi
  cross=(-DCMAKE_TOOLCHAIN_FILE="$DRANNEL_TOOLCHAIN_FILE")
fi
src=$(cd "$1" && pwd)
cmake=${2:-cmake}
cc=${3:-cc}
cxx=${4:-c++}

work=$(mktemp -d "${TMPDIR:-/tmp}/drannel-abi-drift.XXXXXX")
trap 'rm -rf "$work"' EXIT
copy=$work/tree
build=$work/build
lib=$build/libdrannel-http-transport.so.1.0.0
map=$copy/src/drannel-http-transport.map
# The copy's own abi/ files are the ones compared against.
check=$copy/abi/abi.sh
failures=0

# Everything but version control and build directories.
mkdir "$copy"
for entry in "$src"/* "$src"/.[!.]*; do
  [ -e "$entry" ] || continue
  case $(basename "$entry") in .git) continue ;; esac
  [ -f "$entry/CMakeCache.txt" ] && continue
  cp -r "$entry" "$copy/"
done

# The build's own flags only: nothing from the environment.
unset CFLAGS CXXFLAGS LDFLAGS CPPFLAGS
"$cmake" -S "$copy" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cross[@]}" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DDRANNEL_BUILD_TESTS=OFF -DDRANNEL_BUILD_EXAMPLES=OFF -DDRANNEL_BUILD_BENCH=OFF \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }

# Puts the copy back as the tree has it (fresh times, so make rebuilds).
restore() {
  rm -rf "$copy/include" "$copy/src"
  cp -r "$src/include" "$src/src" "$copy/"
}

# Applies a sed script to a file of the copy and insists that it changed it,
# so a variant cannot quietly test the unchanged tree.
change() {
  local file=$1 script=$2
  cp "$file" "$work/before"
  sed -i "$script" "$file"
  if cmp -s "$file" "$work/before"; then
    echo "test-drift.sh: '$script' changed nothing in ${file#"$copy"/}" >&2
    exit 1
  fi
}

build_copy() {
  "$cmake" --build "$build" --target drannel-http-transport >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; exit 1; }
}

# expect_pass CHECK NAME / expect_fail CHECK NAME PATTERN: runs one check on
# the copy's library; a failure must print a report matching PATTERN.
run_check() {
  if [ "$1" = abi ]; then
    bash "$check" check "$lib" "$copy/include"
  else
    bash "$check" symbols "$lib"
  fi
}
expect_pass() {
  if run_check "$1" >"$work/out" 2>&1; then
    echo "ok: $1 check passes: $2"
  else
    echo "FAIL: $1 check fails on $2:" >&2; cat "$work/out" >&2
    failures=$((failures + 1))
  fi
}
expect_fail() {
  local status=0
  run_check "$1" >"$work/out" 2>&1 || status=$?
  if [ "$status" -eq 1 ] && grep -Eq -- "$3" "$work/out"; then
    echo "ok: $1 check fails: $2"
  else
    echo "FAIL: $1 check (exit $status) does not report $2 as /$3/:" >&2
    cat "$work/out" >&2
    failures=$((failures + 1))
  fi
}

echo "== the tree as it is"
build_copy
# An architecture without a committed baseline gets one from the unchanged
# copy, so that the changes below are still measured against something.
arch_dir=$({ bash "$check" check "$lib" "$copy/include" 2>&1 || true; } | sed -n 's|^abi.sh: no ABI baseline for \([^ ]*\) .*|\1|p')
if [ -n "$arch_dir" ]; then
  echo "no baseline for $arch_dir in the tree: made one from the unchanged copy"
  bash "$check" update "$lib" "$copy/include" >/dev/null
fi
expect_pass abi "the unchanged copy"
expect_pass symbols "the unchanged copy"

# The library's own layout table (src/drannel_layout.h) would stop these
# builds; its rows are what a careless change would edit too.
echo "== a record grows a member"
change "$copy/include/drannel-http-util.h" \
  's/^\( *int stopped;\)/\1\n    int drift;/'
sed -i '/^ *SIZE(drannel_collect,/d' "$copy/src/drannel_layout.h"
build_copy
expect_fail abi "a member added to drannel_collect" "'int drift', at offset [0-9]+"
restore

echo "== two record members trade places"
change "$copy/include/drannel-http-util.h" \
  '/^typedef struct drannel_buf {/,/^}/{s/^\( *size_t\) n; /\1 @@;/;s/^\( *size_t\) cap; /\1 n;  /;s/@@;/cap;/}'
sed -i '/^ *AT(drannel_buf,/d' "$copy/src/drannel_layout.h"
build_copy
expect_fail abi "n and cap of drannel_buf swapped" "'(size_t|unsigned long int) (n|cap)' offset changed"
restore

echo "== an export removed"
change "$map" '/^ *drannel_md5;/d'
build_copy
expect_fail abi "drannel_md5 no longer exported" "\\[D\\] 'function [^']*drannel_md5\\(.*drannel_md5@@DHTTP_1\\.0"
expect_fail symbols "drannel_md5 no longer exported" "^\\+#MISSING: [^#]*# drannel_md5@DHTTP_1\\.0"
restore

echo "== an export added"
change "$map" 's/^\( *\)drannel_md5;/&\n\1drannel_drift;/'
cat >>"$copy/src/md5.cpp" <<'EOF'
extern "C" DRANNEL_API int drannel_drift(void) { return 0; }
EOF
build_copy
expect_fail abi "drannel_drift newly exported" "\\[A\\] 'function int drannel_drift\\("
expect_fail symbols "drannel_drift newly exported" "^\+ drannel_drift@DHTTP_1.0"
restore

echo "== the version node renamed"
change "$map" 's/^DHTTP_1\.0 {/DHTTP_1.1 {/'
build_copy
expect_fail abi "the functions moved to DHTTP_1.1" "\\[D\\] 'function [^']*drannel_md5\\(.*drannel_md5@@DHTTP_1\\.0"
expect_fail symbols "the functions moved to DHTTP_1.1" "^\\+#MISSING: [^#]*# DHTTP_1\\.0@DHTTP_1\\.0"
restore

echo "== an architecture without a baseline"
status=0
DRANNEL_ABI_ARCH=drift-arch bash "$check" check "$lib" "$copy/include" >"$work/out" 2>&1 || status=$?
if [ "$status" -eq 77 ] && [ "$(wc -l <"$work/out")" -eq 1 ] &&
   grep -q "no ABI baseline for drift-arch .*abi/abi.sh update" "$work/out"; then
  echo "ok: abi check skips, saying how to make the baseline"
else
  echo "FAIL: abi check (exit $status) for an architecture without a baseline:" >&2
  cat "$work/out" >&2
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures expectation(s) failed" >&2
  exit 1
fi
echo "every change was caught"
