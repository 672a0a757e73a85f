# Shared by the scripts in this folder; sourced, not run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LOCAL_DIR="$ROOT/.local"

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Root runs commands directly; anyone else goes through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

random_hex() { head -c "${1:-32}" /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# Whether no socket of this machine uses the TCP port: neither a listener nor a connection.
port_free() {
  if command -v ss >/dev/null; then
    ! ss -Htan "( sport = :$1 )" | grep -q .
  else
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null  # sees listeners only
  fi
}

# A TCP port on 127.0.0.1 that no socket uses right now.
free_port() {
  # Below the kernel's range for outgoing connections, so that no client socket (a benchmark's,
  # say) can hold the port when the listener binds it later.
  local port low=32768
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$low" -gt 11000 ] || low=32768
  for _ in $(seq 1 50); do
    port=$((10000 + RANDOM % (low - 10000)))
    if port_free "$port"; then
      echo "$port"
      return 0
    fi
  done
  die "no free port found"
}
