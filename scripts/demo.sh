#!/usr/bin/env bash
# The daemon on this machine, end to end, in one command.
#
# Starts the stand-ins of the platform around quvex-nss: the control agent
# (serving a ready configuration and recording the statistics it receives),
# the scanning daemon quvexd, and NSS as a FUSE file system with one volume,
# VOL1. Then starts quvex-nss in the foreground with its log on the terminal,
# writes a clean file and the EICAR test file onto the volume, shows what the
# daemon did, what the agent received and, when the tool has been built, the
# quarantine as quvex-nss-rozodeva lists it. Everything is stopped and
# unmounted at the end, also after Ctrl-C or a failure.
#
# Usage: scripts/demo.sh [BUILD_DIR]      (default: build)
# Needs: the build (cmake -S . -B build && cmake --build build), /dev/fuse
# and fusermount3 (scripts/install-deps.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" 2>/dev/null && pwd) || {
  echo "demo: no build directory '${1:-build}'; build first:" >&2
  echo "  cmake -S . -B build && cmake --build build -j\"\$(nproc)\"" >&2
  exit 1
}
daemon=$build/nss/daemon/quvex-nss
tool=$build/nss/rozodeva/quvex-nss-rozodeva
agent=$build/tests/agent-standin
scanner=$build/tests/quvexd-standin
nss=$build/tests/nss-standin
for program in "$daemon" "$agent" "$scanner" "$nss"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; build first: cmake --build $build -j\"\$(nproc)\"" >&2
    exit 1
  fi
done
if [ ! -e /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "demo: the stand-in NSS needs /dev/fuse and fusermount3 (scripts/install-deps.sh)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quvex-demo.XXXXXX")
mnt=$work/nss
volume=$mnt/volumes/VOL1
pids=()

# Headings in bold on a terminal only: a file or a pager gets no escapes.
if [ -t 1 ]; then
  say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  say() { printf '\n== %s\n' "$*"; }
fi

mounted() { grep -qs " $mnt fuse" /proc/mounts; }

# Stops what runs, newest first, and unmounts; safe to run at any point. A
# Ctrl-C meanwhile does not cut it short (it would leave the volume mounted):
# it is noted and said at the end. No `wait` here: bash may already have
# reaped a process whose `wait` the interrupt cut short, and a second `wait`
# for it would never return; `kill -0` sees a reaped process as gone.
interrupted=
stopped() { ! kill -0 "$1" 2>/dev/null; }
cleanup() {
  local status=$?
  trap - EXIT
  trap 'interrupted=yes' INT TERM
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    for _ in $(seq 50); do stopped "${pids[i]}" && break; sleep 0.1; done
    stopped "${pids[i]}" && continue
    kill -KILL "${pids[i]}" 2>/dev/null || true
    for _ in $(seq 50); do stopped "${pids[i]}" && break; sleep 0.1; done
  done
  if mounted; then fusermount3 -u -z "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true; fi
  rm -rf "$work"
  if [ -n "$interrupted" ] && [ "$status" -eq 0 ]; then
    echo; echo "demo: interrupted"
    status=130
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT TERM

# Waits up to 20 s for a line holding $2 in the file $1.
wait_for() {
  for _ in $(seq 200); do
    grep -qsF -- "$2" "$1" && return 0
    sleep 0.1
  done
  echo "demo: gave up waiting for '$2' in $1" >&2
  return 1
}

say "Stand-ins: NSS with volume VOL1, quvexd, the control agent"
mkdir -p "$mnt" "$work/backing" "$work/base" "$work/quarantine" "$work/templates"
"$nss" "$mnt" --volume "VOL1=$work/backing" -f --ready-fd 3 3>"$work/nss.ready" \
  2>"$work/nss.err" &
pids+=($!)
wait_for "$work/nss.ready" ready
echo "NSS stand-in mounted at $mnt (volume $volume)"

"$scanner" --unix "$work/quvexd.sock" >"$work/quvexd.out" 2>&1 &
pids+=($!)
wait_for "$work/quvexd.out" ready
echo "quvexd stand-in listening on $work/quvexd.sock"

# The mail as sendmail reads it: headers, an empty line, the body; the macros
# are the README's. (Mail is off here, but the daemon loads the template.)
printf 'To: $HOSTMASTER$\nSubject: $REASON$ in $FILE$\n\n$VIRUSES$ ($SIZE$ bytes), action: $ACTION$\n' \
  >"$work/templates/email.templ"
cat >"$work/agent.conf" <<EOF
General/BaseDir=$work/base
NSS/NSSVolumesMountDir=$mnt/volumes
NSS/ProtectedVolumes=VOL1
Quarantine/Path=$work/quarantine
Notifications/Templates=$work/templates
Notifications/SendMail=no
DaemonCommunication/Address=local:$work/quvexd.sock
Actions/Infected=quarantine
Logging/FileName=$work/quvex-nss.log
Logging/PrintToConsole=yes
Logging/Level=info
Logging/IpcLevel=error
EOF
"$agent" --unix "$work/agent.sock" --config "$work/agent.conf" \
  --records "$work/agent-records.txt" >"$work/agent.out" 2>&1 &
pids+=($!)
wait_for "$work/agent.out" ready
echo "agent stand-in listening on $work/agent.sock, serving:"
sed 's/^/    /' "$work/agent.conf"

say "quvex-nss (foreground, log on the terminal)"
# The stand-in NSS gives new files no NSS metadata, which real NSS files
# always have; the quarantine notes that with an ERROR line, hidden here.
# (Its standard error is redirected first, while the filter's output is still
# the terminal; descriptor 1 is the start report to the monitor.)
QX_NSS_MANAGE=$mnt/manage "$daemon" "local:$work/agent.sock" \
  2> >(grep --line-buffered -v 'netware.metadata' | sed -u 's/^/  | /') \
  >"$work/start-report" &
daemon_pid=$!
pids+=($daemon_pid)
wait_for "$work/quvex-nss.log" "threads in pool"
if [ "$(cat "$work/start-report")" = " " ]; then
  echo "(quvex-nss reported its start to the monitor: one space byte on descriptor 1)"
fi

say "Writing a clean file and the EICAR test file onto the volume"
echo "Hello, this file is clean." >"$volume/hello.txt"
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' \
  >"$volume/eicar.com"
ls -l "$volume"
wait_for "$work/quvex-nss.log" "hello.txt] size=27 - ok"
wait_for "$work/quvex-nss.log" "eicar.com] size=68 setting="
sleep 0.5
echo "after the daemon's pass:"
ls -l "$volume"

say "Stopping quvex-nss (its statistics go to the agent a last time)"
kill -TERM "$daemon_pid" 2>/dev/null || true
wait "$daemon_pid" 2>/dev/null || true
wait_for "$work/quvex-nss.log" "Shutdown"

say "What the agent received"
counter_names=(
  "files checked in the period" "known viruses" "" "suspicious" "cured" "deleted" ""
  "skipped" "archive limits" "scanner errors" "read errors" "write errors" "adware"
  "dialers" "jokes" "riskware" "hacktools" "bytes checked" "files checked")
while read -r line; do
  case $line in
    globalstat*)
      counts=""
      for pair in $line; do
        code=${pair%%=*} value=${pair#*=}
        [[ $code =~ ^[0-9]+$ ]] && [ "$value" != 0 ] || continue
        counts+="  ${counter_names[code]:-counter $code}=$value"
      done
      echo "totals sent:${counts:-  (all 45 counters 0)}"
      ;;
    config*) echo "configuration request: ${line#config }" ;;
    virstatex*) echo "infection records: ${line#virstatex }" ;;
  esac
done <"$work/agent-records.txt"

if [ -x "$tool" ]; then
  say "The quarantine, as quvex-nss-rozodeva shows it"
  "$tool" --agent "local:$work/agent.sock" --show . 2>&1 | grep -v 'netware.metadata' || true
else
  say "The quarantine ($tool is not built)"
  ls -l "$work/quarantine"
fi

say "Done: stopping the stand-ins and unmounting"
