# Shared by the benchmarks; sourced, not run.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

BENCH_DURATION="${BENCH_DURATION:-10s}"
BENCH_ROUNDS="${BENCH_ROUNDS:-3}"
WRK_THREADS="${WRK_THREADS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}"

# Runs wrk and prints "requests/s p50 p99" (latencies in ms). WRK_LUA: more lines of wrk's script
# (a request header, say).
# Usage: run_wrk CONNECTIONS METHOD URL
run_wrk() {
  local conns="$1" method="$2" url="$3" script out
  script="$(mktemp --suffix=.lua)"
  printf 'wrk.method = "%s"\n' "$method" >"$script"
  [ -z "${WRK_LUA:-}" ] || printf '%s\n' "$WRK_LUA" >>"$script"
  out="$(wrk -t "$WRK_THREADS" -c "$conns" -d "$BENCH_DURATION" --latency -s "$script" "$url" 2>&1)"
  rm -f "$script"
  local rps p50 p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  if grep -q 'Non-2xx' <<<"$out"; then echo "warning: non-2xx replies from $url" >&2; fi
  echo "${rps:-0} $(to_ms "${p50:-0ms}") $(to_ms "${p99:-0ms}")"
}

# The machines we measure on are shared, and their speed drifts from one minute to the next: two
# servers are measured in turns, BENCH_ROUNDS times, and the medians are compared (the ratio is the
# median of the rounds' ratios). Prints "a_rps a_p50 a_p99 b_rps b_p50 b_p99 ratio".
# Usage: compare_wrk CONNECTIONS METHOD URL_A URL_B
compare_wrk() {
  local conns="$1" method="$2" url_a="$3" url_b="$4" round rps p50 p99
  local -a a_rps=() a_p50=() a_p99=() b_rps=() b_p50=() b_p99=() ratios=()
  for ((round = 0; round < BENCH_ROUNDS; round++)); do
    read -r rps p50 p99 < <(run_wrk "$conns" "$method" "$url_a")
    a_rps+=("$rps") a_p50+=("$p50") a_p99+=("$p99")
    read -r rps p50 p99 < <(run_wrk "$conns" "$method" "$url_b")
    b_rps+=("$rps") b_p50+=("$p50") b_p99+=("$p99")
    ratios+=("$(awk -v a="${a_rps[-1]}" -v b="$rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')")
  done
  echo "$(median "${a_rps[@]}") $(median "${a_p50[@]}") $(median "${a_p99[@]}")" \
    "$(median "${b_rps[@]}") $(median "${b_p50[@]}") $(median "${b_p99[@]}") $(median "${ratios[@]}")"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# wrk prints latencies as 850.00us, 1.23ms or 1.02s.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n = n / 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n = n * 1000
    printf "%.3f", n }'
}

peak_rss_mb() { awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status" 2>/dev/null || echo "?"; }

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  die "nothing listens on port $1"
}

ensure_release_build() {
  [ -x "$ROOT/build/release/kelvra" ] || "$ROOT/scripts/build" release
}

# CPU seconds (user and system) the process has used so far.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }

# CPU µs per request between two readings of cpu_seconds, over BENCH_DURATION at RATE requests/s.
# Usage: cpu_us_per_request BEFORE AFTER RATE
cpu_us_per_request() {
  awk -v a="$1" -v b="$2" -v r="$3" -v d="${BENCH_DURATION%s}" 'BEGIN { printf "%.0f", (r > 0 ? (b - a) * 1e6 / (r * d) : 0) }'
}

# run_wrk, and the server's CPU per request in µs: prints "requests/s p50 p99 cpu_us".
# Usage: run_wrk_cpu SERVER_PID CONNECTIONS METHOD URL
run_wrk_cpu() {
  local pid="$1" before after rps p50 p99
  before="$(cpu_seconds "$pid")"
  read -r rps p50 p99 < <(run_wrk "$2" "$3" "$4")
  after="$(cpu_seconds "$pid")"
  echo "$rps $p50 $p99 $(cpu_us_per_request "$before" "$after" "$rps")"
}

# sysbench running bench/statements.lua, one connection per thread, for BENCH_DURATION against the
# database of DB_HOST, DB_PORT, DB_USER, DB_PASSWORD and DB_NAME: prints "events/s p50 p99" (ms),
# an event being the statements of one request. The password goes through a private option file.
# Usage: run_statements SCENARIO THREADS [--lang-id=N --customer-id=N --session-id=N]
run_statements() {
  local scenario="$1" threads="$2" cnf out
  shift 2
  cnf="$(mktemp)"
  chmod 600 "$cnf"
  printf 'db-driver=mysql\nmysql-host=%s\nmysql-port=%s\nmysql-user=%s\nmysql-password=%s\nmysql-db=%s\n' \
    "$DB_HOST" "$DB_PORT" "$DB_USER" "$DB_PASSWORD" "$DB_NAME" >"$cnf"
  out="$(sysbench --config-file="$cnf" --threads="$threads" --time="${BENCH_DURATION%s}" --histogram=on \
    --percentile=99 "$(dirname "${BASH_SOURCE[0]}")/statements.lua" --scenario="$scenario" "$@" run 2>&1)" || {
    rm -f "$cnf"
    tail -5 <<<"$out" >&2
    die "sysbench failed running the statements of $scenario"
  }
  rm -f "$cnf"
  # The histogram's rows are "value |*** count"; the percentiles are read from their running sum.
  awk '/^ *transactions:/ { gsub(/\(/, "", $3); rate = $3 }
       /^ *[0-9.]+ \|/ { n++; v[n] = $1; c[n] = $NF; total += $NF }
       END {
         for (i = 1; i <= n; i++) { sum += c[i]
           if (p50 == "" && sum >= total * 0.50) p50 = v[i]
           if (p99 == "" && sum >= total * 0.99) p99 = v[i] }
         printf "%s %.3f %.3f\n", (rate == "" ? 0 : rate), p50, p99 }' <<<"$out"
}

# The statements one request executes: the database's count of executed prepared statements before
# and after it, once the database is quiet, the least of three tries (work that an earlier load left
# queued may still run).
# Usage: statements_per_request CURL_ARGS...
statements_per_request() {
  local before after least="" i pids=()
  # Each io thread of the server opens database connections of its own, and the first one sets
  # its session's time zone (one statement more): requests at once first reach every io thread.
  for i in $(seq 1 64); do
    curl -s -o /dev/null "$@" &
    pids+=($!)
  done
  wait "${pids[@]}"
  # Until the database has been quiet for a moment.
  before="$(executed_statements)"
  for _ in $(seq 1 50); do
    sleep 0.2
    after="$(executed_statements)"
    [ "$after" = "$before" ] && break
    before="$after"
  done
  for _ in 1 2 3; do
    before="$(executed_statements)"
    curl -s -o /dev/null "$@"
    after="$(executed_statements)"
    if [ -z "$least" ] || [ $((after - before)) -lt "$least" ]; then least=$((after - before)); fi
  done
  echo "$least"
}
executed_statements() {
  MYSQL_PWD="$DB_PASSWORD" mariadb --no-defaults --protocol=tcp -h "$DB_HOST" -P "$DB_PORT" -u "$DB_USER" -N -B \
    -e "SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'" | awk '{ print $2 }'
}
# Connections the database has accepted since it started (this reading's own included).
accepted_connections() {
  MYSQL_PWD="$DB_PASSWORD" mariadb --no-defaults --protocol=tcp -h "$DB_HOST" -P "$DB_PORT" -u "$DB_USER" -N -B \
    -e "SHOW GLOBAL STATUS LIKE 'Connections'" | awk '{ print $2 }'
}
# Warns when a request runs another number of statements than its reference.
# Usage: expect_statements COUNT WHAT CURL_ARGS...
expect_statements() {
  local want="$1" what="$2" got
  shift 2
  got="$(statements_per_request "$@")"
  [ "$got" = "$want" ] || echo "warning: $what executes $got statements per request, its reference $want" >&2
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# One verdict on a goal: PASS, or BELOW when missed. A missed goal is a measurement, not a failure.
# Usage: goal WHAT VALUE ">="|"<="|"<" LIMIT
goal() {
  local verdict=BELOW
  awk -v v="$2" -v l="$4" -v op="$3" 'BEGIN {
    v += 0; l += 0
    exit !(op == ">=" ? v >= l : op == "<=" ? v <= l : v < l) }' && verdict=PASS
  printf 'goal: %-74s %9s %s %-6s %s\n' "$1" "$2" "$3" "$4" "$verdict"
}

# The ratio to nginx that bench/nginx_ratios records for KEY (e.g. "health OPTIONS 64"), if any.
recorded_ratio() {
  awk -v k="$*" '!/^#/ && NF { key = $1; for (i = 2; i < NF; i++) key = key " " $i; if (key == k) print $NF }' \
    "$(dirname "${BASH_SOURCE[0]}")/nginx_ratios"
}
# The goal "no worse beside nginx than recorded", with 10% for the drift of a shared machine.
# Usage: goal_no_worse WHAT RATIO KEY
goal_no_worse() {
  local recorded
  recorded="$(recorded_ratio "$3")"
  if [ -z "$recorded" ]; then
    echo "goal: $1 / nginx: no ratio recorded for \"$3\" in bench/nginx_ratios"
    return 0
  fi
  goal "$1 / nginx (recorded $recorded, less 10%)" "$2" ">=" "$(awk -v r="$recorded" 'BEGIN { printf "%.2f", r * 0.9 }')"
}

# nginx answering every request as the server answers GET /health without a database: the same
# body and CORS header, WORKERS worker processes, its files under DIR. Runs in the background; the
# caller takes its pid from $! and kills it.
# Usage: start_nginx_fixed_reply DIR PORT WORKERS
start_nginx_fixed_reply() {
  local dir="$1" port="$2" workers="$3" body='{"app":"Velmora","status":"ok","version":"1.0.0"}'
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<NGINX
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  fastcgi_temp_path $dir;
  uwsgi_temp_path $dir;
  scgi_temp_path $dir;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    location / {
      add_header Access-Control-Allow-Origin "*";
      default_type "application/json; charset=utf-8";
      return 200 '$body';
    }
  }
}
NGINX
  nginx -c "$dir/nginx.conf" -g 'daemon off;' &
}

# The database of DB_HOST, DB_PORT, DB_USER and DB_NAME through the client option file CNF that
# holds the password.
# Usage: bench_sql CNF [MARIADB_ARGS...]
bench_sql() {
  local cnf="$1"
  shift
  mariadb --defaults-file="$cnf" --protocol=tcp -h "$DB_HOST" -P "$DB_PORT" -u "$DB_USER" "$DB_NAME" "$@"
}

# A verified customer with a new password (made, or reset from an earlier run), who signs in
# through the server at BASE_URL: sets customer_email, customer_password, customer_id, session_id
# and token (the access token). Earlier runs' sessions (but this one) and refresh tokens go, so
# every run starts alike. BCRYPT_BIN is bench/auth_bcrypt; CNF as for bench_sql.
# Usage: sign_in_customer BCRYPT_BIN CNF BASE_URL
sign_in_customer() {
  local bcrypt="$1" cnf="$2" base="$3" hash reply status
  customer_email="bench-auth@kelvra.test"
  customer_password="Bench$(random_hex 8)A1"
  hash="$(printf '%s\n' "$customer_password" | "$bcrypt" hash)" || die "hashing the password failed"
  bench_sql "$cnf" <<SQL || die "creating the customer failed"
INSERT INTO kelvra_customers (email, password, first_name, last_name, role, provider, is_active, email_verified, lang,
                              created_at, updated_at)
VALUES ('$customer_email', '$hash', 'Bench', 'Customer', 'user', 'local', TRUE, TRUE, 'en', NOW(3), NOW(3))
ON DUPLICATE KEY UPDATE password = VALUES(password), is_active = TRUE, email_verified = TRUE, deleted_at = NULL;
SQL
  reply="$(mktemp)"
  status="$(curl -s -o "$reply" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data "{\"email\":\"$customer_email\",\"password\":\"$customer_password\"}" "$base/api/v1/public/auth/login")"
  [ "$status" = 200 ] || { cat "$reply" >&2; echo >&2; rm -f "$reply"; die "the log-in answered $status"; }
  token="$(jq -r '.access_token // empty' "$reply")"
  rm -f "$reply"
  [ -n "$token" ] || die "no access token in the log-in reply"
  customer_id="$(bench_sql "$cnf" -N -B -e "SELECT id FROM kelvra_customers WHERE email = '$customer_email'")"
  session_id="$(bench_sql "$cnf" -N -B -e "SELECT MAX(id) FROM kelvra_sessions WHERE customer_id = $customer_id")"
  bench_sql "$cnf" -e "DELETE FROM kelvra_refresh_tokens; DELETE FROM kelvra_sessions WHERE id <> $session_id" ||
    die "clearing old sessions and refresh tokens failed"
  reply="$(mktemp)"
  status="$(curl -s -o "$reply" -w '%{http_code}' -H "Authorization: Bearer $token" "$base/api/v1/public/auth/me")"
  [ "$status" = 200 ] || { cat "$reply" >&2; echo >&2; rm -f "$reply"; die "/me answered $status with the log-in's token"; }
  rm -f "$reply"
}
