# The servers of the throughput benchmarks, sourced by bench/throughput and bench/wine-throughput:
# the bench deployment's values, the helpers' build, the bench PKI, the archive and nginx as the
# centre and as the six result machines. The caller sets top, build, size_mib and work_parent
# and calls these in order; cleanup runs on exit.

web_port=24443
result_port=24445
node_port=24446
# The deployment both tool builds (Linux and the exe) are made for.
bench_deployment=(-DCAMPUS_CENTRE_ADDRESS=127.0.0.1
  "-DCAMPUS_NODES=bench1=127.0.0.2;bench2=127.0.0.3;bench3=127.0.0.4;bench4=127.0.0.5;bench5=127.0.0.6;bench6=127.0.0.7"
  -DCAMPUS_WEB_PORT=$web_port -DCAMPUS_RESULT_PORT=$result_port -DCAMPUS_NODE_PORT=$node_port)

say() { printf '%s\n' "$*" >&2; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# nginx, curl and time, installed with apt when missing (the benchmark's own needs, not the tests').
bench_packages() {
  local need=()
  command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
  command -v curl >/dev/null 2>&1 || need+=(curl)
  [ -x /usr/bin/time ] || need+=(time)
  command -v openssl >/dev/null 2>&1 || need+=(openssl)
  if [ ${#need[@]} -gt 0 ]; then
    say "installing ${need[*]}"
    as_root apt-get install -y --no-install-recommends "${need[@]}" ||
      { as_root apt-get update && as_root apt-get install -y --no-install-recommends "${need[@]}"; }
  fi
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
}
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# The helpers, in a build of the demo deployment (they need the test support), and the bench
# PKI, which lives as long as the tool's build folder so that a rerun does not rebuild the tool;
# it is renewed when it nears its end.
bench_helpers() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j8 --target campus-bench campus-bench-drive campus-bench-save \
    >"$build/bench-build.log" 2>&1 || { cat "$build/bench-build.log" >&2; exit 1; }
  bench="$build/bench/campus-bench"
  drive="$build/bench/campus-bench-drive"
  pki="$build-tool/bench-pki"
  mkdir -p "$pki"
  if [ ! -f "$pki/leaf.pem" ] || ! openssl x509 -checkend 172800 -noout -in "$pki/leaf.pem" >/dev/null; then
    "$bench" pki "$pki"
  fi
}

# The work folder, the archive and six jobs on it: job k on machine bench<k> at 127.0.0.<k+1>,
# all six serving one file (one ETag).
work=
nginx_pids=()
cleanup() {
  local p
  for p in "${nginx_pids[@]}"; do kill -QUIT "$p" 2>/dev/null || true; done
  for p in "${nginx_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if declare -F cleanup_more >/dev/null; then cleanup_more; fi
  [ -z "$work" ] || rm -rf "$work"
}
bench_work() {
  mkdir -p "$work_parent"
  work=$(mktemp -d "$work_parent/campus-bench-XXXXXX")
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  fs_type=$(stat -f -c %T "$work")
  if [ "$fs_type" = tmpfs ] || [ "$fs_type" = ramfs ]; then
    say "warning: $work is on $fs_type, so 'durable' means nothing here; use --work-dir on a disk"
  fi
  chmod 0755 "$work"  # nginx's workers run as an unprivileged user
  mkdir -p "$work/www/result" "$work/out" "$work/tmp"
  cp "$pki"/ca.pem "$pki"/leaf.pem "$pki"/leaf.key "$work/"
  archive="$work/archive.zip"
  say "making a ${size_mib} MiB archive"
  "$bench" archive "$archive" "$size_mib"
  size=$(stat -c %s "$archive")
  ids=()
  local k id
  for k in 1 2 3 4 5 6; do
    id=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    ids+=("$id")
    ln "$archive" "$work/www/result/$id"
    mkdir -p "$work/www/api/jobs/$id"
  done
  if [ "${page_count:-0}" -gt 0 ]; then
    # A full page of downloads shares the six machines, job k on machine (k - 1) mod 6 + 1.
    page_archive="$work/page.zip"
    say "making a ${page_mib} MiB archive for ${page_count} at once"
    "$bench" archive "$page_archive" "$page_mib"
    page_size=$(stat -c %s "$page_archive")
    page_ids=()
    for k in $(seq 1 "$page_count"); do
      id=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
      page_ids+=("$id")
      ln "$page_archive" "$work/www/result/$id"
      mkdir -p "$work/www/api/jobs/$id"
    done
  fi
  chmod -R a+rX "$work/www" "$archive"
}

start_nginx() {  # NAME WORKERS SERVER-BLOCKS
  cat >"$work/nginx-$1.conf" <<CONF
worker_processes $2;
pid $work/nginx-$1.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 64; }
http {
  access_log off; sendfile on; tcp_nopush on; keepalive_timeout 30s; etag on;
  default_type application/zip; absolute_redirect off;
  client_body_temp_path $work/tmp/body; proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi; uwsgi_temp_path $work/tmp/uwsgi; scgi_temp_path $work/tmp/scgi;
  ssl_certificate $work/leaf.pem; ssl_certificate_key $work/leaf.key; ssl_protocols TLSv1.2 TLSv1.3;
  $3
}
CONF
  "$nginx_bin" -p "$work" -c "$work/nginx-$1.conf" -g 'daemon off;' 2>>"$work/nginx-error.log" &
  nginx_pids+=($!)
}

url_of() { echo "https://127.0.0.$(($1 + 1)):$node_port/result/${ids[$1 - 1]}"; }
machine_of_page() { echo $((($1 - 1) % 6 + 1)); }
page_url_of() { echo "https://127.0.0.$(($(machine_of_page "$1") + 1)):$node_port/result/${page_ids[$1 - 1]}"; }

# The result interface's record of job ID on machine K at URL, with the machine's ETag for it.
write_meta() {  # ID K URL SIZE
  local etag
  for _ in $(seq 1 100); do
    curl -sS -o /dev/null --cacert "$work/ca.pem" -r 0-0 "$3" 2>/dev/null && break
    sleep 0.1
  done
  etag=$(curl -sS -I --cacert "$work/ca.pem" "$3" | tr -d '\r' |
         awk 'tolower($1) == "etag:" { print $2 }')
  [ -n "$etag" ] || { cat "$work/nginx-error.log" >&2; say "machine $2 sent no ETag"; exit 1; }
  printf '{"Node":"bench%s","Direct":"%s?ticket=bench","Etag":"%s","Version":"%064x","Source":"node","Size":%s}\n' \
    "$2" "$3" "${etag//\"/\\\"}" 1 "$4" >"$work/www/api/jobs/$1/meta.json"
}

# nginx as the centre (a sign-in form that takes any account, and the result interface's
# metadata) and as each result machine: one nginx with one worker per machine, so that six
# downloads never share a server process.
bench_servers() {
  local port k url etag
  for port in $web_port $result_port $node_port; do
    if ss -Hltn "( sport = :$port )" | grep -q .; then
      say "port $port is in use (another bench run?)"; exit 1
    fi
  done
  start_nginx centre 2 "
  server {
    listen 127.0.0.1:$web_port ssl;
    location = /login {
      if (\$request_method = POST) { return 302 /; }
      default_type text/html;
      return 200 '<form method=\"post\"><input type=\"hidden\" name=\"csrf\" value=\"0123abcd\"></form>';
    }
  }
  server {
    listen 127.0.0.1:$result_port ssl;
    root $work/www;
    location ~ ^/api/jobs/([0-9a-f]+)/meta\$ {
      default_type application/json;
      try_files /api/jobs/\$1/meta.json =404;
    }
  }"
  for k in 1 2 3 4 5 6; do
    start_nginx "node$k" 1 "server { listen 127.0.0.$((k + 1)):$node_port ssl; root $work/www; }"
  done
  for k in 1 2 3 4 5 6; do
    write_meta "${ids[$k - 1]}" "$k" "$(url_of $k)" "$size"
  done
  for k in $(seq 1 "${page_count:-0}"); do
    write_meta "${page_ids[$k - 1]}" "$(machine_of_page "$k")" "$(page_url_of "$k")" "$page_size"
  done
  chmod -R a+rX "$work/www"
  cat "$archive" ${page_archive:+"$page_archive"} >/dev/null  # the disk limit reads them from the page cache
}

fresh() { rm -f "$work/out"/* "$work/out"/.campus-* 2>/dev/null || true; sync; }

# Every file must be the archive's size; with a second argument of 1 it is compared byte for byte.
check_file() {
  [ "$(stat -c %s "$1")" = "$size" ] || { say "$1 has the wrong size"; exit 1; }
  if [ "${2:-}" = 1 ]; then cmp -s "$1" "$archive" || { say "$1 differs"; exit 1; }; fi
}
