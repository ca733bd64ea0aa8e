#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's first command: installs what is missing, builds the library and
# drannel-get, and demonstrates them with nothing outside this machine. A
# private nginx on a loopback port serves a generated 8 MiB file; drannel-get
# downloads it in ranges with a progress bar, is interrupted and resumes, and
# checks MD5 sums; a file that changes on the server between two runs is
# caught by the resume instead of being spliced; eight ranges are fetched at
# once from a server that limits each connection; a SHA-256 is checked,
# --if-changed gets a 304, and one --json line is printed; then the same
# host code runs on the fake transport.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/deps.sh

echo "== building (build/)"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DDRANNEL_WERROR=ON >/dev/null
cmake --build build -j"$jobs" --target drannel-get >/dev/null
bin=$root/build/examples
get=$bin/drannel-get

# shellcheck source=../tests/support/loopback-nginx.sh
. tests/support/loopback-nginx.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/drannel-demo.XXXXXX")
trap 'nginx_stop; rm -rf "$work"' EXIT

# run ARGS...: shows the command, then runs drannel-get with it.
run() {
  echo "\$ drannel-get $(printf '%q ' "$@")"
  "$get" "$@"
}

# fails_with STATUS ARGS...: runs drannel-get, which must exit with STATUS.
fails_with() {
  local want=$1 got=0
  shift
  echo "\$ drannel-get $(printf '%q ' "$@")"
  "$get" "$@" || got=$?
  if [ "$got" -ne "$want" ]; then
    echo "demo: expected exit status $want, got $got" >&2
    exit 1
  fi
  echo "(exit status $got, as expected)"
}

same_md5() {
  local a b
  a=$(md5sum <"$1" | cut -d' ' -f1)
  b=$(md5sum <"$2" | cut -d' ' -f1)
  if [ "$a" != "$b" ]; then
    echo "demo: MD5 of $1 ($a) differs from $2 ($b)" >&2
    exit 1
  fi
  echo "md5sum agrees: $a"
}

echo
echo "== a loopback nginx serving an 8 MiB generated file"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$work/source.bin"
nginx_start "$work/srv" "location /slow/ { alias html/; limit_rate 4m; }"
cp "$work/source.bin" "$work/srv/html/file.bin"
url=http://127.0.0.1:$NGINX_PORT
sum=$(md5sum <"$work/source.bin" | cut -d' ' -f1)
echo "serving $url/file.bin (and $url/slow/file.bin at 4 MiB/s), md5 $sum"
cd "$work"

echo
echo "== the headers alone"
run -I "$url/file.bin"

echo "== in 1 MiB ranged GETs, each into a capped collector"
run --chunk 1M --progress --md5 -o ranges.bin "$url/file.bin"
same_md5 ranges.bin source.bin

echo
echo "== interrupted after one second, then resumed with a ranged GET"
fails_with 1 --retry 0 --timeout 1000 --progress -o resumed.bin "$url/slow/file.bin"
echo "partial file: $(stat -c %s resumed.bin) bytes, and beside it resumed.bin.drannel-get:"
sed 's/^/    /' resumed.bin.drannel-get
run --resume --progress --expect-md5 "$sum" -o resumed.bin "$url/slow/file.bin"
same_md5 resumed.bin source.bin

echo
echo "== the file changes on the server between two runs: the resume catches it"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$work/srv/html/report.bin"
touch -d '2026-01-01 10:00:00' "$work/srv/html/report.bin"
fails_with 1 --retry 0 --timeout 500 -o report.bin "$url/slow/report.bin"
echo "partial file: $(stat -c %s report.bin) bytes of version 1"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$work/srv/html/report.bin"
touch -d '2026-01-02 10:00:00' "$work/srv/html/report.bin"
echo "(the server now holds version 2, of the same size)"
run --resume -v --expect-md5 "$(md5sum <"$work/srv/html/report.bin" | cut -d' ' -f1)" \
  -o report.bin "$url/slow/report.bin" 2>&1 | grep -v '^> \(GET\|Range\)'
same_md5 report.bin "$work/srv/html/report.bin"

echo
echo "== eight ranges at once, from a server that sends each at 4 MiB/s"
t0=$(date +%s.%N)
run -j 8 --chunk 1M --progress --expect-md5 "$sum" -o parallel.bin "$url/slow/file.bin"
t1=$(date +%s.%N)
same_md5 parallel.bin source.bin
run -q -o single.bin "$url/slow/file.bin"
t2=$(date +%s.%N)
awk -v t0="$t0" -v t1="$t1" -v t2="$t2" \
  'BEGIN { printf "8 MiB: %.2f s on eight connections, %.2f s on one\n", t1 - t0, t2 - t1 }'

echo
echo "== the first MiB on purpose, then the rest in 2 MiB ranges"
run --range 0-1048575 -o prefix.bin "$url/file.bin"
run --resume --chunk 2M --progress --expect-md5 "$sum" -o prefix.bin "$url/file.bin"
same_md5 prefix.bin source.bin

echo
echo "== checked against its SHA-256 while it is written; a wrong digest keeps nothing under the name"
sha=$(sha256sum <"$work/source.bin" | cut -d' ' -f1)
run --sha256 --expect-sha256 "$sha" -o checked.bin "$url/file.bin"
fails_with 4 --expect-sha256 "$(printf '%064d' 0)" -o wrong.bin "$url/file.bin"
[ ! -e wrong.bin ] || { echo "demo: wrong.bin was left under its name" >&2; exit 1; }
echo "wrong.bin is not there; its bytes are in $(ls wrong.bin.rejected-*)"
rm -f wrong.bin.rejected-*

echo
echo "== only if changed: the second run sends If-None-Match, gets a 304 and exits 6"
run --if-changed -o changed.bin "$url/file.bin"
fails_with 6 --if-changed -v -o changed.bin "$url/file.bin" 2>&1 | grep -v '^> GET'

echo
echo "== the result as one JSON line (messages stay on stderr)"
run -q --json --expect-sha256 "$sha" -o json.bin "$url/file.bin" | tee shown.txt
tail -n 1 shown.txt | jq -e '.exit == 0 and .checks[0].ok' >/dev/null ||
  { echo "demo: bad JSON result" >&2; exit 1; }

echo
echo "== clear errors, non-zero exits"
fails_with 2 -H "Bad Header: x" "$url/file.bin"
fails_with 2 -H $'X-Injected: a\r\nEvil: 1' "$url/file.bin"
fails_with 3 "$url/no-such-file"
nginx_stop
echo "(the server is gone: two retries with back-off, then exit status 1)"
fails_with 1 --retry 2 "$url/file.bin"

echo
echo "== the same host code on the fake transport (no network at all)"
run --fake -i --fake-size 164 -v
run --fake --fake-size 8M --chunk 1M --progress --md5 -o fake.bin
fake_sum=$(md5sum <fake.bin | cut -d' ' -f1)
run --fake --fake-size 8M --range 0-999999 -o fake-resumed.bin
run --fake --fake-size 8M --resume --expect-md5 "$fake_sum" -o fake-resumed.bin
same_md5 fake-resumed.bin fake.bin
fails_with 3 --fake fake://drannel.test/elsewhere.txt

echo
echo "== demonstration passed"
