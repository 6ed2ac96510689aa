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
# Usage: scripts/demo.sh [BUILD_DIR]      (default: the source tree's build)
# Needs: the build (cmake -S . -B build && cmake --build build), /dev/fuse
# and fusermount3 (scripts/install-deps.sh installs them).
set -euo pipefail
# A BUILD_DIR given is taken from where the caller stands, as any command's
# path; the default is the source tree's own build directory.
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_arg=${1:-$source_dir/build}
build=$(cd "$build_arg" 2>/dev/null && pwd) || {
  echo "demo: no build directory '$build_arg'; build first:" >&2
  printf '  cmake -S %q -B %q && cmake --build %q -j"$(nproc)"\n' \
    "$source_dir" "$build_arg" "$build_arg" >&2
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

# The cleanup's state, set before the traps that read it.
work=
mnt=
pids=()
filter=
watcher=
interrupted=
holding=
cleaning=

# Whether the volume is mounted, read by the shell itself so that no
# interrupt can cut the answer short; /proc/mounts writes a blank, a tab, a
# line break and a backslash in a path as octal escapes.
mounted() {
  local want=${mnt//\\/\\134} source target rest
  want=${want// /\\040}
  want=${want//$'\t'/\\011}
  want=${want//$'\n'/\\012}
  while read -r source target rest; do
    [ "$target" != "$want" ] || return 0
  done </proc/mounts
  return 1
}

# Stops what runs, newest first, waits for each to end, unmounts the volume,
# removes the temporary directory, and last stops the watcher (below), which
# keeps its eye on interrupts until then; safe to run at any point, and only
# once (an interrupt during it finds it running and is only noted).
#
# Ctrl-C reaches every process of the terminal's group, this shell's
# foreground children too: an interrupt that killed a `sleep` here would end
# the cleanup early under `set -e`, and one that killed `fusermount3` or
# `rm` would leave its work half done. So the cleanup runs without `-e`, its
# children ignore INT and TERM (`immune`), and this shell only notes them.
# No `wait` here: bash may already have reaped a process whose `wait` the
# interrupt cut short, and a second `wait` for it would never return; `kill
# -0` sees a reaped process as gone.
cleanup() {
  local status=$?
  [ -z "$cleaning" ] || return 0
  cleaning=yes
  trap - EXIT
  set +e
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    stop "${pids[i]}" TERM KILL
  done
  # The daemon's log filter ends at the end of its input, the daemon being
  # gone: what the daemon wrote last is still shown.
  [ -z "$filter" ] || stop "$filter" - KILL
  # Each step is checked and tried again: an interrupt that comes while bash
  # starts a child, before the child ignores it, ends the child unrun.
  if [ -n "$work" ]; then
    for ((i = 0; i < 5; i++)); do
      mounted || break
      immune fusermount3 -u -z "$mnt" 2>/dev/null || immune umount -l "$mnt" 2>/dev/null
    done
    if mounted; then
      echo "demo: $mnt is still mounted; $work is left in place" >&2
      [ "$status" -ne 0 ] || status=1
    else
      for ((i = 0; i < 5; i++)); do
        [ -e "$work" ] || break
        immune rm -rf "$work"
      done
    fi
  fi
  [ -z "$watcher" ] || stop "$watcher" TERM KILL
  # From here an interrupt ends this shell by its signal, which its caller
  # sees as one: none can come unnoted between the check and the exit.
  trap - INT TERM
  if [ -n "$interrupted" ]; then
    echo; echo "demo: interrupted"
    status=130
  fi
  exit "$status"
}

# Runs a command with INT and TERM ignored, so that an interrupt meant for
# the demo does not cut it short.
immune() { (trap '' INT TERM; exec "$@"); }

stopped() { ! kill -0 "$1" 2>/dev/null; }

# stop PID SIGNAL...: sends each signal in turn ("-": none) until the process
# has ended, waiting up to 5 s after each.
stop() {
  local pid=$1 signal n
  shift
  for signal in "$@"; do
    [ "$signal" = - ] || kill -"$signal" "$pid" 2>/dev/null
    for ((n = 0; n < 50; n++)); do
      stopped "$pid" && return 0
      immune sleep 0.1
    done
  done
}

# An interrupt that comes while `holding` is set is only noted, and release
# then stops the demo: this guards the steps whose result the cleanup needs
# (the temporary directory's name, a started process's pid).
on_signal() {
  interrupted=yes
  [ -n "$holding" ] || cleanup
}
release() {
  holding=
  [ -z "$interrupted" ] || cleanup
}
trap cleanup EXIT
trap on_signal INT TERM

# Under load, bash was seen to let a SIGINT pass now and then without running
# the trap, and the demo then went on to its end as if never interrupted. The
# watcher, which only waits, turns an interrupt into a TERM for this shell
# too. It waits in `read` on a pipe that nothing writes to, so that it has no
# child of its own to leave behind when TERM ends it.
holding=yes
(
  trap 'kill -TERM $$ 2>/dev/null' INT
  exec {idle}<> <(:)
  while :; do read -r -t 60 -u "$idle" _ || :; done
) &
watcher=$!
work=$(immune mktemp -d "${TMPDIR:-/tmp}/quvex-demo.XXXXXX")
mnt=$work/nss
release
volume=$mnt/volumes/VOL1

# Headings in bold on a terminal only: a file or a pager gets no escapes.
if [ -t 1 ]; then
  say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  say() { printf '\n== %s\n' "$*"; }
fi

# Waits up to 20 s for a line holding $2 in the file $1.
wait_for() {
  local n
  for ((n = 0; n < 200; n++)); do
    grep -qsF -- "$2" "$1" && return 0
    sleep 0.1
  done
  echo "demo: gave up waiting for '$2' in $1" >&2
  return 1
}

say "Stand-ins: NSS with volume VOL1, quvexd, the control agent"
mkdir -p "$mnt" "$work/backing" "$work/base" "$work/quarantine" "$work/templates"
holding=yes
"$nss" "$mnt" --volume "VOL1=$work/backing" -f --ready-fd 3 3>"$work/nss.ready" \
  2>"$work/nss.err" &
pids+=($!)
release
wait_for "$work/nss.ready" ready
echo "NSS stand-in mounted at $mnt (volume $volume)"

holding=yes
"$scanner" --unix "$work/quvexd.sock" >"$work/quvexd.out" 2>&1 &
pids+=($!)
release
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
holding=yes
"$agent" --unix "$work/agent.sock" --config "$work/agent.conf" \
  --records "$work/agent-records.txt" >"$work/agent.out" 2>&1 &
pids+=($!)
release
wait_for "$work/agent.out" ready
echo "agent stand-in listening on $work/agent.sock, serving:"
sed 's/^/    /' "$work/agent.conf"

say "quvex-nss (foreground, log on the terminal)"
# The stand-in NSS gives new files no NSS metadata, which real NSS files
# always have; the quarantine notes that with an ERROR line, hidden here.
# The filter is this shell's child, so that the cleanup can wait for it, and
# ignores Ctrl-C, so that it shows the daemon's lines up to its last one; it
# ends when the daemon closes its standard error. (Descriptor 1 is the start
# report to the monitor.)
holding=yes
exec {filter_fd}> >(trap '' INT TERM; exec sed -u '/netware\.metadata/d; s/^/  | /')
filter=$!
QX_NSS_MANAGE=$mnt/manage "$daemon" "local:$work/agent.sock" 2>&"$filter_fd" \
  >"$work/start-report" &
daemon_pid=$!
pids+=($daemon_pid)
exec {filter_fd}>&-
release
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
