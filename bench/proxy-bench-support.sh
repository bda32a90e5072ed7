# Shared by the proxy benchmarks (bench/ProxyRelay, bench/InterceptedHTTPS);
# sourced, not run. Starts an nginx origin, the real core with a listener of
# its own (as a user does: its data folder and socket, then
# `vyre tool start_proxy`), vyre-devproxy and mitmdump, and reads the CPU
# time a process spent. Everything started is stopped when the script exits.
#
# Needs: bench_build (the build folder) set before it is sourced.

bench_work=$(mktemp -d)
bench_pids=()
bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$bench_work"
}
trap bench_cleanup EXIT

# Installs the Debian packages whose commands are missing ("command:package" each).
bench_require() {
  local missing=() entry
  for entry in "$@"; do
    command -v "${entry%%:*}" > /dev/null || [ -x "/usr/sbin/${entry%%:*}" ] || missing+=("${entry#*:}")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "installing ${missing[*]} for the benchmark" >&2
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" > /dev/null
}

bench_free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

bench_wait_port() {  # bench_wait_port PORT
  for _ in $(seq 200); do (echo > "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return; sleep 0.05; done
  echo "nothing listens on port $1" >&2
  exit 1
}

bench_wait_text() {  # bench_wait_text FILE TEXT: waits until FILE holds TEXT
  for _ in $(seq 300); do grep -qF "$2" "$1" 2> /dev/null && return; sleep 0.05; done
  echo "no \"$2\" in $1:" >&2
  cat "$1" >&2
  exit 1
}

# CPU seconds a process (or one of its threads) has used: user plus system.
bench_cpu() {  # bench_cpu PID [TID]
  local stat=/proc/$1/stat
  [ -n "${2:-}" ] && stat=/proc/$1/task/$2/stat
  awk -v ticks="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / ticks }' "$stat"
}

# Resident memory of a process, in bytes.
bench_rss() {  # bench_rss PID
  awk '/^VmRSS:/ { printf "%d\n", $2 * 1024 }' "/proc/$1/status"
}

# "MIN MEDIAN MAX" of the numbers given.
bench_spread() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s %s %s\n", v[1], m, v[NR] }'
}

# --- the origin -----------------------------------------------------------------

# nginx from Debian on 127.0.0.1 and ::1: plain HTTP on origin_port and TLS on
# origin_tls_port (a leaf for "localhost" signed by a CA of the run, in
# origin_ca), answering /small (100 bytes), /64k (64 KiB) and /1g (1 GiB),
# keep-alive without limits, no log.
bench_start_origin() {
  bench_require nginx:nginx-light
  local dir=$bench_work/origin
  mkdir -p "$dir/html" "$dir/temp"
  head -c 100 /dev/zero | tr '\0' s > "$dir/html/small"
  head -c 65536 /dev/zero | tr '\0' l > "$dir/html/64k"
  truncate -s 1G "$dir/html/1g"
  # nginx's workers run as another user.
  chmod a+rx "$bench_work" "$dir" "$dir/html"
  chmod a+r "$dir/html/"*
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Bench Origin CA" \
    -keyout "$dir/ca-key.pem" -out "$dir/ca.pem" 2> /dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
    -keyout "$dir/key.pem" -out "$dir/leaf.csr" 2> /dev/null
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$dir/leaf.ext"
  openssl x509 -req -in "$dir/leaf.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca-key.pem" -CAcreateserial -days 2 \
    -extfile "$dir/leaf.ext" -out "$dir/cert.pem" 2> /dev/null
  origin_ca=$dir/ca.pem
  origin_port=$(bench_free_port)
  origin_tls_port=$(bench_free_port)
  cat > "$dir/nginx.conf" <<NGINX
daemon off;
worker_processes ${ORIGIN_WORKERS:-2};
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type text/plain;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  client_body_temp_path $dir/temp;
  proxy_temp_path $dir/temp;
  fastcgi_temp_path $dir/temp;
  uwsgi_temp_path $dir/temp;
  scgi_temp_path $dir/temp;
  ssl_certificate $dir/cert.pem;
  ssl_certificate_key $dir/key.pem;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:bench:10m;
  server {
    listen 127.0.0.1:$origin_port;
    listen [::1]:$origin_port;
    listen 127.0.0.1:$origin_tls_port ssl;
    listen [::1]:$origin_tls_port ssl;
    root $dir/html;
  }
}
NGINX
  /usr/sbin/nginx -c "$dir/nginx.conf" -p "$dir" > /dev/null 2>&1 &
  bench_pids+=($!)
  bench_wait_port "$origin_port"
  bench_wait_port "$origin_tls_port"
}

# --- the real core -----------------------------------------------------------------

declare -A core_pid core_endpoint core_dir

# bench_start_core NAME [HOST...]: VyreCore with a data folder, configuration,
# runtime folder and socket of its own, the listener stored on 127.0.0.1 (a
# free port) with interception on and the given inspected hosts, started with
# `vyre tool start_proxy` as an AI client or a user would. Origins are
# trusted through origin_ca (the way a user's system trusts its roots).
# core_environment holds more VAR=value entries for its environment.
core_environment=()
bench_start_core() {
  local name=$1
  shift
  local dir=$bench_work/core-$name
  rm -rf "$dir"
  mkdir -p "$dir/data" "$dir/config/vyre" "$dir/runtime"
  chmod 700 "$dir/runtime"
  echo '{"mcp.enabled": true, "mcp.allowControl": true, "mcp.fullTools": true}' > "$dir/config/vyre/com.vyre.Vyre.json"
  local environment=(PATH=/usr/bin:/bin "XDG_DATA_HOME=$dir/data" "XDG_CONFIG_HOME=$dir/config"
    "XDG_RUNTIME_DIR=$dir/runtime" "VYRE_CORE_SOCKET=$dir/core.sock" "DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/no-bus"
    "SSL_CERT_FILE=${origin_ca:-/dev/null}" "${core_environment[@]}")
  env -i "${environment[@]}" "$bench_build/bin/VyreCore" < /dev/null > /dev/null 2> "$dir/core.err" &
  local pid=$!
  bench_pids+=($pid)
  bench_wait_text "$dir/core.err" "Core started on"
  # The listener as the app would have stored it.
  local database=$dir/data/Vyre/Vyre.sqlite hosts
  hosts=$(python3 -c 'import json, sys; print(json.dumps(sys.argv[1:], separators=(",", ":")))' "$@")
  for _ in $(seq 200); do
    sqlite3 "$database" "SELECT 1 FROM configurationRecords WHERE id = 1" 2> /dev/null | grep -q 1 && break
    sleep 0.05
  done
  sqlite3 "$database" "UPDATE configurationRecords SET port = 0, bindAddress = '127.0.0.1', mitmEnabled = 1,
    inspectedHostsData = CAST('$hosts' AS BLOB) WHERE id = 1" > /dev/null
  local answer
  answer=$(env -i "${environment[@]}" "$bench_build/bin/vyre" tool start_proxy)
  core_endpoint[$name]=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["endpoint"])' "$answer")
  core_pid[$name]=$pid
  core_dir[$name]=$dir
}

bench_stop_core() {  # bench_stop_core NAME
  local pid=${core_pid[$1]:-}
  [ -n "$pid" ] || return 0
  kill "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  unset "core_pid[$1]" "core_endpoint[$1]"
}

# The core's root certificate in PEM (after its listener started).
bench_core_root() {  # bench_core_root NAME
  openssl x509 -inform der -in "${core_dir[$1]}/data/Vyre/ca_cert.der"
}

# --- vyre-devproxy -----------------------------------------------------------------

declare -A devproxy_pid devproxy_endpoint devproxy_dir

bench_start_devproxy() {  # bench_start_devproxy NAME [OPTIONS...]
  local name=$1
  shift
  local dir=$bench_work/devproxy-$name
  rm -rf "$dir"
  mkdir -p "$dir"
  SSL_CERT_FILE="${origin_ca:-/dev/null}" XDG_DATA_HOME="$dir" \
    "$bench_build/tests/DevProxy/vyre-devproxy" --port 0 "$@" > "$dir/out" 2> "$dir/err" &
  local pid=$!
  bench_pids+=($pid)
  for _ in $(seq 200); do [ -s "$dir/out" ] && break; sleep 0.05; done
  devproxy_endpoint[$name]=$(head -1 "$dir/out")
  devproxy_pid[$name]=$pid
  devproxy_dir[$name]=$dir
}

bench_stop_devproxy() {  # bench_stop_devproxy NAME
  local pid=${devproxy_pid[$1]:-}
  [ -n "$pid" ] || return 0
  kill "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  unset "devproxy_pid[$1]" "devproxy_endpoint[$1]"
}

# --- mitmdump (Debian's mitmproxy), the reference column -------------------------------

declare -A mitm_pid mitm_endpoint
mitm_home=$bench_work/mitm

bench_start_mitm() {  # bench_start_mitm NAME [OPTIONS...]
  local name=$1
  bench_require mitmdump:mitmproxy
  shift
  local port
  port=$(bench_free_port)
  mkdir -p "$mitm_home"
  HOME="$mitm_home" mitmdump -q --listen-host 127.0.0.1 --listen-port "$port" "$@" > /dev/null 2>&1 &
  mitm_pid[$name]=$!
  bench_pids+=($!)
  bench_wait_port "$port"
  mitm_endpoint[$name]=127.0.0.1:$port
}

# bench_restart_core NAME: VyreCore again on the folders of a core started
# with bench_start_core (its data kept), for a core that was killed; the
# listener is not started.
bench_restart_core() {
  local name=$1 dir=${core_dir[$1]}
  local environment=(PATH=/usr/bin:/bin "XDG_DATA_HOME=$dir/data" "XDG_CONFIG_HOME=$dir/config"
    "XDG_RUNTIME_DIR=$dir/runtime" "VYRE_CORE_SOCKET=$dir/core.sock" "DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/no-bus"
    "SSL_CERT_FILE=${origin_ca:-/dev/null}")
  rm -f "$dir/core.sock"
  env -i "${environment[@]}" "$bench_build/bin/VyreCore" < /dev/null > /dev/null 2> "$dir/core.err" &
  local pid=$!
  bench_pids+=($pid)
  bench_wait_text "$dir/core.err" "Core started on"
  core_pid[$name]=$pid
}
