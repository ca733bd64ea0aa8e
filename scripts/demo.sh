#!/usr/bin/env bash
# The README's first command: installs what is missing, builds the library and
# drannel-get, and demonstrates them with nothing outside this machine. A
# private nginx on a loopback port serves a generated 8 MiB file; drannel-get
# downloads it in ranges with a progress bar, is interrupted and resumes, and
# checks MD5 sums; then the same host code runs on the fake transport.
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

# shellcheck source=../examples/loopback-nginx.sh
. examples/loopback-nginx.sh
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
fails_with 1 --timeout 1000 --progress -o resumed.bin "$url/slow/file.bin"
echo "partial file: $(stat -c %s resumed.bin) bytes"
run --resume --progress --expect-md5 "$sum" -o resumed.bin "$url/slow/file.bin"
same_md5 resumed.bin source.bin

echo
echo "== the first MiB on purpose, then the rest in 2 MiB ranges"
run --range 0-1048575 -o prefix.bin "$url/file.bin"
run --resume --chunk 2M --progress --expect-md5 "$sum" -o prefix.bin "$url/file.bin"
same_md5 prefix.bin source.bin

echo
echo "== clear errors, non-zero exits"
fails_with 2 -H "Bad Header: x" "$url/file.bin"
fails_with 2 -H $'X-Injected: a\r\nEvil: 1' "$url/file.bin"
fails_with 3 "$url/no-such-file"
nginx_stop
fails_with 1 "$url/file.bin"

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
