#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs PROGRAM with the URL of a small file served by a private loopback nginx.
#   run-with-nginx.sh PROGRAM [PATH]      PATH below the server (default /hello.txt)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../../tests/support/loopback-nginx.sh
. "$here/../tests/support/loopback-nginx.sh"
nginx_required
prefix=$(mktemp -d "${TMPDIR:-/tmp}/drannel-tour.XXXXXX")
trap 'nginx_stop; rm -rf "$prefix"' EXIT
nginx_start "$prefix"
printf 'hello\n' >"$prefix/html/hello.txt"
printf 'abcdefghijklmnopqrstuvwxyz' >"$prefix/html/alphabet"
"$1" "http://127.0.0.1:$NGINX_PORT${2:-/hello.txt}"
