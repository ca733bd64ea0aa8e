# Sourced by the demonstration and the tour tests: a private nginx serving a
# folder on a free 127.0.0.1 port, in the foreground as one process, so that
# stopping its PID stops all of it.
#
#   nginx_start PREFIX [SERVER_LINES]   serves PREFIX/html; sets NGINX_PORT, NGINX_PID
#   nginx_stop                          stops it (only the PID nginx_start started)

NGINX_BIN=${NGINX_BIN:-/usr/sbin/nginx}

_nginx_conf() {
  cat <<CONF
daemon off;
master_process off;
pid nginx.pid;
lock_file nginx.lock;
error_log error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path tmp/body;
  proxy_temp_path tmp/proxy;
  fastcgi_temp_path tmp/fastcgi;
  uwsgi_temp_path tmp/uwsgi;
  scgi_temp_path tmp/scgi;
  types { text/plain txt; text/html html; }
  default_type application/octet-stream;
  keepalive_timeout 5s;
  server {
    listen 127.0.0.1:$1;
    root html;
$2
  }
}
CONF
}

_port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

nginx_start() {
  local prefix=$1 extra=${2:-} try port i
  [ -x "$NGINX_BIN" ] || { echo "nginx not found at $NGINX_BIN" >&2; return 1; }
  mkdir -p "$prefix/html" "$prefix/tmp"
  for try in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    _port_open "$port" && continue
    _nginx_conf "$port" "$extra" >"$prefix/nginx.conf"
    "$NGINX_BIN" -p "$prefix" -c nginx.conf -e error.log &
    NGINX_PID=$!
    for i in $(seq 100); do
      kill -0 "$NGINX_PID" 2>/dev/null || break
      if _port_open "$port"; then
        NGINX_PORT=$port
        return 0
      fi
      sleep 0.05
    done
    nginx_stop
  done
  echo "nginx did not start; its log:" >&2
  cat "$prefix/error.log" >&2 2>/dev/null || true
  return 1
}

nginx_stop() {
  if [ -n "${NGINX_PID:-}" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  fi
}
