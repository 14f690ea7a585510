# Sourced by the bench scripts: a scratch folder and the processes started in it, both gone on exit,
# and npm installs that run only when a lock file changed.
# Usage: bench_init PREFIX   (sets $tmp; append started pids to the pids array)

bench_init() {
  tmp="$(mktemp -d "/tmp/$1.XXXXXX")"
  pids=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}

log() { echo "bench: $*" >&2; }

npm_ci_if_needed() {
  local dir="$1" stamp="$1/node_modules/.lock-sha256" want
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >&2)
    echo "$want" >"$stamp"
  fi
}

# Writes $tmp/nginx/nginx.conf for nginx serving on 127.0.0.1:PORT, with its pid, logs and temporary
# folders under $tmp/nginx. TOP: the process lines (worker_processes ...); HTTP and SERVER: the lines
# added to the http and server blocks.
nginx_config() { # top http server port
  mkdir -p "$tmp/nginx/logs"
  cat >"$tmp/nginx/nginx.conf" <<NGINX
$1
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
$2
  server {
    listen 127.0.0.1:$4;
$3
  }
}
NGINX
}
