# Shared by the benchmarks; sourced, not run.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

BENCH_DURATION="${BENCH_DURATION:-10s}"
BENCH_ROUNDS="${BENCH_ROUNDS:-3}"
WRK_THREADS="${WRK_THREADS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}"

# Runs wrk and prints "requests/s p50 p99" (latencies in ms).
# Usage: run_wrk CONNECTIONS METHOD URL
run_wrk() {
  local conns="$1" method="$2" url="$3" script out
  script="$(mktemp --suffix=.lua)"
  printf 'wrk.method = "%s"\n' "$method" >"$script"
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
