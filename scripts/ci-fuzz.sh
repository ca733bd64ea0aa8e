#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang (build-fuzz) and runs each one for a
# bounded time on a scratch copy of its seed corpus (fuzz/corpus/<target>), so
# the repository is never modified. Fails when any target finds a crash, a
# leak, a sanitizer report or a timeout; the failing input is kept in
# build-fuzz/artifacts/. The targets run side by side, as many at once as the
# machine has cores. Prints the executions per target.
#   scripts/ci-fuzz.sh [seconds-per-target]     (default 20, or $FUZZ_SECONDS)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-${FUZZ_SECONDS:-20}}
build=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)

CC=clang CXX=clang++ cmake -S . -B "$build" -DDRANNEL_FUZZ=ON -DDRANNEL_BUILD_TESTS=OFF \
  -DDRANNEL_BUILD_EXAMPLES=OFF >/dev/null </dev/null
cmake --build "$build" --target fuzz -j"$jobs" </dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/artifacts"

# One target on its scratch corpus; its exit code and executions go to
# $scratch/<target>.rc and .log. The targets run side by side, one core each.
run_target() {
  local bin=$1 t corpus log rc=0
  t=$(basename "$bin")
  corpus="$scratch/$t"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$t" ]; then cp -R "fuzz/corpus/$t/." "$corpus/"; fi
  log="$scratch/$t.log"
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$corpus" </dev/null >"$log" 2>&1 || rc=$?
  echo "$rc" >"$scratch/$t.rc"
}
targets=()
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] && targets+=("$bin")
done
for bin in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$bin" &
done
wait

failed=()
summary=()
for bin in "${targets[@]}"; do
  t=$(basename "$bin")
  log="$scratch/$t.log"
  rc=$(cat "$scratch/$t.rc" 2>/dev/null || echo "?")
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1)
  if [ "$rc" != 0 ]; then
    failed+=("$t")
    summary+=("$(printf '%-22s %12s executions  FAILED (exit %s)' "$t" "${execs:-?}" "$rc")")
    echo "---- $t failed; last lines of its log:" >&2
    tail -n 40 "$log" >&2
  else
    summary+=("$(printf '%-22s %12s executions  0 crashes' "$t" "${execs:-?}")")
  fi
done

echo "fuzzing, ${secs} s per target:"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
