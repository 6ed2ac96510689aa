# Sourced by the bench scripts that run quvex-nss against the stand-ins
# (memory_soak.sh, lease_flood.sh): how they stop the processes they started
# and wait for the lines those print. $bench_name names the script in the
# messages.

# Stops one process we started: TERM, up to $2 s (default 5), then KILL.
stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq $((${2:-5} * 10))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Waits up to $3 seconds (default 20) for a line holding $2 in the file $1.
wait_for() {
  local tenths=$((${3:-20} * 10))
  for _ in $(seq "$tenths"); do
    grep -qsF -- "$2" "$1" && return 0
    sleep 0.1
  done
  echo "$bench_name: gave up waiting for '$2' in $1" >&2
  return 1
}
