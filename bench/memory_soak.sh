#!/usr/bin/env bash
# Memory soak: quvex-nss under a steady load of writes with mixed faults of
# its peers and reloads, and what its allocator holds after warm-up and at the
# end.
#
# Starts the stand-ins as the demo does (NSS as a FUSE file system with one
# volume, VOL1; quvexd; the control agent) and quvex-nss with the heap probe
# preloaded (bench/heap_probe.cpp), which samples tcmalloc's in-use heap once
# a second. A writer puts clean files, the EICAR test file and files that
# make the stand-in quvexd misbehave onto the volume at a steady rate, while
# rounds of faults go by:
#   scanner  replies late, too late (past DaemonCommunication/Timeout),
#            garbage, cut short or followed by a close (markers in the
#            written files, all the time); quvexd down for a while
#   agent    the agent down for a while; then refusing, or dropping and
#            hanging, the statistics and infection records
#   nss      management-file requests failed, refused with EIO, answered
#            with garbage or their replies lost (the stand-in's control file)
#   reload   SIGHUP, each with another action for infected files, other pool
#            settings and, in turn, quvexd by socket, by pid file, or with
#            a backup
# The warm-up begins with a burst of scans that has the libraries make what
# they make lazily (see below). After warm-up and at the end the writer
# pauses, the peers are well and the daemon idle, so that both figures are
# taken with nothing in flight. The in-use heap is what the daemon holds;
# RSS also holds what the allocator keeps for later, its high-water mark.
#
# With an AddressSanitizer build (--build build-asan) there is no probe and
# no in-use heap (that build has the sanitizer's allocator): the soak stops
# the daemon at the end and shows what LeakSanitizer reported at its exit.
#
# Usage: bench/memory_soak.sh [--seconds N] [--warm-up N] [--rate FILES_PER_S]
#                             [--faults scanner,agent,nss,reload|none]
#                             [--build DIR] [--keep]
#   Defaults: 180 s, warm-up 40 s (one round of every fault), 20 files/s,
#   every fault, build directory "build". --keep leaves the work directory
#   (logs, the probe's samples) in place. Needs root for FUSE, and the build.
# Everything started is stopped and the volume unmounted at the end, also
# after Ctrl-C or a failure.
set -euo pipefail
# A --build directory is taken from where the caller stands.
source_dir=$(cd "$(dirname "$0")/.." && pwd)

seconds=180 warm_up=40 rate=20 faults=scanner,agent,nss,reload build_arg=$source_dir/build keep=0
usage() { sed -n '/^# Usage:/,/^# Everything/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=${2:?}; shift 2 ;;
    --warm-up) warm_up=${2:?}; shift 2 ;;
    --rate) rate=${2:?}; shift 2 ;;
    --faults) faults=${2:?}; shift 2 ;;
    --build) build_arg=${2:?}; shift 2 ;;
    --keep) keep=1; shift ;;
    *) usage ;;
  esac
done
[[ $seconds =~ ^[0-9]+$ && $warm_up =~ ^[0-9]+$ && $rate =~ ^[1-9][0-9]*$ ]] || usage
((seconds > warm_up)) || { echo "soak: --seconds must exceed --warm-up" >&2; exit 2; }
fault_on() { [[ ,$faults, == *,$1,* ]]; }
for kind in ${faults//,/ }; do
  [[ $kind =~ ^(scanner|agent|nss|reload|none)$ ]] || usage
done

build=$(cd "$build_arg" 2>/dev/null && pwd) || { echo "soak: no build directory '$build_arg'" >&2; exit 1; }
daemon=$build/nss/daemon/quvex-nss
agent=$build/tests/agent-standin
scanner=$build/tests/quvexd-standin
nss=$build/tests/nss-standin
probe=$build/bench/libheap_probe.so
sanitized=0
grep -qa __asan_init "$daemon" 2>/dev/null && sanitized=1
for program in "$daemon" "$agent" "$scanner" "$nss" "$probe"; do
  [ "$program" != "$probe" ] || ((!sanitized)) || continue
  [ -e "$program" ] || { echo "soak: $program is missing; build first" >&2; exit 1; }
done
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null ||
  { echo "soak: the stand-in NSS needs /dev/fuse and fusermount3" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quvex-soak.XXXXXX")
mnt=$work/nss volume=$work/nss/volumes/VOL1
log=$work/quvex-nss.log samples=$work/heap-samples.txt
nss_pid="" scanner_pid="" agent_pid="" daemon_pid="" writer_pid=""

mounted() { grep -qs " $mnt fuse" /proc/mounts; }

bench_name="soak"
source "$source_dir/bench/script_processes.sh"

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop "$writer_pid"
  stop "$daemon_pid"
  stop "$agent_pid"
  stop "$scanner_pid"
  stop "$nss_pid"
  if mounted; then fusermount3 -u -z "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true; fi
  if ((keep)); then echo "soak: work directory kept: $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'echo; echo "soak: interrupted"; exit 130' INT TERM

start_scanner() {
  "$scanner" --unix "$work/quvexd.sock" --unix "$work/quvexd-backup.sock" --pid-file "$work/quvexd.pid" \
    --script "$work/quvexd.rules" >"$work/quvexd.out" 2>&1 &
  scanner_pid=$!
  wait_for "$work/quvexd.out" ready
}

# Starts the agent with the fault options given, if any.
start_agent() {
  : >"$work/agent.out"
  "$agent" --unix "$work/agent.sock" --config "$work/agent.conf" "$@" >"$work/agent.out" 2>&1 &
  agent_pid=$!
  wait_for "$work/agent.out" ready
}

restart_agent() {
  stop "$agent_pid"
  start_agent "$@"
}

# One command to the stand-in NSS: written at offset 0 of its control file,
# the answer read back from offset 0 of the same open file.
nss_control() {
  perl -e 'open(my $f, "+<", $ARGV[0]) or exit 1; syswrite($f, $ARGV[1]) or exit 1;
           sysseek($f, 0, 0); sysread($f, my $answer, 4096); exit($answer =~ /^ok\n/ ? 0 : 1)' \
    "$mnt/control" "$1" || echo "soak: the stand-in NSS refused: ${1%%$'\n'*}" >&2
}

# The configuration the agent serves; $1 the action for infected files, $2
# the check pool's settings, $3 the quvexd addresses.
write_config() {
  cat >"$work/agent.conf" <<EOF
General/BaseDir=$work/base
General/IpcTimeout=2
NSS/NSSVolumesMountDir=$mnt/volumes
NSS/ProtectedVolumes=VOL1
NSS/CheckPoolOptions=$2
Quarantine/Path=$work/quarantine
Notifications/Templates=$work/templates
Notifications/SendMail=no
DaemonCommunication/Address=$3
DaemonCommunication/Timeout=2
Actions/Infected=$1
Stat/SendPeriod=3
Logging/FileName=$log
Logging/Level=info
Logging/IpcLevel=error
EOF
}

# The writer: file i at i/rate s from its start, names reused so that the
# volume stays small; the scanner's markers only when its faults are on. It
# waits with read's timeout on a pipe nobody writes to: a sleep process per
# file would cost more than the file on a loaded machine.
writer() {
  local i=0 name text start due now wait_us wait_s pause
  local eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
  local markers=(SOAK-LATE SOAK-TOO-LATE SOAK-GARBAGE SOAK-CUT SOAK-CLOSE SOAK-SUSPECT)
  exec {pause}<> <(:)
  start=${EPOCHREALTIME/./}
  while :; do
    i=$((i + 1))
    name=clean-$((i % 64)).txt text="clean file $i"
    if ((i % 10 == 0)); then
      name=eicar-$((i % 32)).com text=$eicar
    elif ((i % 10 == 5)) && fault_on scanner; then
      text=${markers[(i / 10) % ${#markers[@]}]}
      name=$text-$((i % 16)).txt
    fi
    printf '%s\n' "$text" >"$volume/$name" 2>/dev/null || true
    echo "$i" >"$work/written"
    due=$((start + i * 1000000 / rate))
    now=${EPOCHREALTIME/./}
    wait_us=$((due - now))
    if ((wait_us > 0)); then
      printf -v wait_s '%d.%06d' $((wait_us / 1000000)) $((wait_us % 1000000))
      read -r -u "$pause" -t "$wait_s" _ || true
    fi
  done
}

start_writer() { writer & writer_pid=$!; }
stop_writer() { stop "$writer_pid"; writer_pid=""; }

daemon_alive() {
  kill -0 "$daemon_pid" 2>/dev/null && return 0
  echo "soak: quvex-nss has ended; the end of its log:" >&2
  tail -n 20 "$log" >&2
  exit 1
}

# Pauses the writer and waits until the daemon is idle, with the settings it
# started with (sessions and their connections differ between them): the
# verdict on a file written after every other, then 8 s with nothing to do,
# by which time the check threads and quvexd connections beyond their
# minimum have left (their idle timeout is 5 s at most here). A connection
# keeps an 8 KB read-ahead buffer once it has read a reply, and one made to
# keep the minimum has read none: three more files, one at a time, have
# each remaining connection read one, so that both figures count the same
# buffers. Then five more samples.
written=0 settled=0
settle() {
  stop_writer
  if fault_on reload; then reload 0; fi
  written=$((written + $(cat "$work/written" 2>/dev/null || echo 0)))
  scan_one
  sleep 8
  scan_one; scan_one; scan_one
  if ((sanitized)); then
    sleep 5
  else
    local lines
    lines=$(wc -l <"$samples")
    until (($(wc -l <"$samples") >= lines + 5)); do sleep 0.2; done
  fi
  daemon_alive
}

# Writes one clean file and waits for its verdict.
scan_one() {
  settled=$((settled + 1))
  local name=settle-$settled.txt
  printf 'settling\n' >"$volume/$name"
  wait_for "$log" "/$name] size=9 - ok" 60
}

# The daemon's figures: the lowest in-use heap of the probe's last five
# samples (the statistics sent every 3 s allocate for a moment), the heap
# size, RSS, descriptors and threads (the probe's thread among them).
figures() {
  local heap="" size rss threads fds
  if ((!sanitized)); then
    heap=$(tail -n 5 "$samples" | awk 'NR == 1 || $2 < low { low = $2 } END { print low }')
    size=$(tail -n 1 "$samples" | awk '{ print $3 }')
  fi
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon_pid/status")
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$daemon_pid/status")
  fds=$(find "/proc/$daemon_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
  printf '%-14s (t=%4d s): ' "$1" "$SECONDS"
  [ -z "$heap" ] || printf 'in-use heap %8d B  heap size %8d B  ' "$heap" "$size"
  printf 'RSS %6d KiB  fds %3d  threads %3d\n' "$rss" "$fds" "$threads"
  last_heap=$heap last_rss=$rss
}

# --- start-up ---
mkdir -p "$mnt" "$work/backing" "$work/base" "$work/quarantine" "$work/templates"
"$nss" "$mnt" --volume "VOL1=$work/backing" -f --ready-fd 3 3>"$work/nss.ready" 2>"$work/nss.err" &
nss_pid=$!
wait_for "$work/nss.ready" ready

cat >"$work/quvexd.rules" <<'EOF'
SOAK-WAIT delay_ms=30
SOAK-LATE delay_ms=400
SOAK-TOO-LATE delay_ms=3000
SOAK-GARBAGE raw=\xff\xff\xff\xf0garbage
SOAK-CUT close_after=6
SOAK-CLOSE close=1
SOAK-SUSPECT code=0x40 virus=Soak.Suspect short=Soak.Suspect,S ext=0x40:1
EOF
start_scanner

printf 'Subject: $REASON$ in $FILE$\n\n$VIRUSES$\n' >"$work/templates/email.templ"
actions=(quarantine cure remove)
pools=("2-8,timeout=5" "1-4,timeout=3")
scanners=("local:$work/quvexd.sock" "pid:$work/quvexd.pid"
          "local:$work/quvexd.sock, local:$work/quvexd-backup.sock 0")
write_config "${actions[0]}" "${pools[0]}" "${scanners[0]}"  # settings number 0
start_agent

probe_env=()
((sanitized)) || probe_env=(HEAP_PROBE_FILE="$samples" LD_PRELOAD="$probe")
env QX_NSS_MANAGE="$mnt/manage" QX_CONNECT_TIMEOUT=2 "${probe_env[@]}" \
  "$daemon" "local:$work/agent.sock" >/dev/null 2>"$work/quvex-nss.err" &
daemon_pid=$!
wait_for "$log" "threads in pool"
((sanitized)) || wait_for "$samples" " "
echo "memory soak: ${seconds} s, warm-up ${warm_up} s, ${rate} files/s, faults: $faults"

# --- rounds of faults until the time is up ---
SECONDS=0
phase_pause() { sleep 4; daemon_alive; }
# A reload with settings number $1 (the agent reads its file when it
# starts); the banner, logged again at the end of a reload, says it is over.
reloads=0
reload() {
  reloads=$((reloads + 1))
  write_config "${actions[$1 % 3]}" "${pools[$1 % 2]}" "${scanners[$1 / 2 % 3]}"
  restart_agent
  local banners
  banners=$(grep -c "threads in pool" "$log")
  kill -HUP "$daemon_pid"
  for _ in $(seq 600); do
    (($(grep -c "threads in pool" "$log") > banners)) && return 0
    sleep 0.1
  done
  daemon_alive
  echo "soak: the reload did not end within 60 s" >&2
  exit 1
}
round=0
fault_round() {
  round=$((round + 1))
  if fault_on scanner; then
    stop "$scanner_pid"; phase_pause; start_scanner; phase_pause
  fi
  if fault_on nss; then
    nss_control $'fail\nfiles.cmd:getFileInfo\n3\n-1\nsoak failure'
    nss_control $'errno\nfiles.cmd:*\n2\nread\n5'
    nss_control $'reply\nfiles.cmd:getFileInfo\n2\nzero\n<garbage'
    nss_control $'lose\nVOL1:listFileEvents\n1\nempty'
    nss_control $'lose\nVOL1:changeEventEpoch\n1\ncut'
    nss_control $'lose\nVOL1:removeEventEpoch\n1\neio'
    nss_control $'errno\nVOL1:*\n1\nwrite\n5'
    phase_pause
    nss_control $'clear-rules'
  fi
  if fault_on agent; then
    stop "$agent_pid"; agent_pid=""; phase_pause; start_agent; phase_pause
    if ((round % 2)); then
      restart_agent --refuse virstat,virstatex,globalstat
    else
      restart_agent --drop virstatex --hang globalstat,virstat
    fi
    phase_pause
    restart_agent
  fi
  if fault_on reload; then
    reload $((reloads + 1)); phase_pause; reload $((reloads + 1)); phase_pause
  fi
  if fault_on none; then phase_pause; fi
  daemon_alive
}

sleep 2
figures "at start"

# Asio gives each of the 193 slots of its strand service a mutex the first
# time a strand lands in it, and the daemon makes a strand only for a socket
# wait that outlasts the caller's own first 20 ms: left to the load, the
# slots fill over many minutes (up to 9 KB). 1,500 scans answered after
# 30 ms fill all but a fraction of one slot before the first figure; they
# come at 100 a second, so that the queue and the event lists stay short.
for ((i = 1; i <= 1500; i++)); do
  printf 'SOAK-WAIT\n' >"$volume/warm-$i.txt"
  ((i % 50)) || sleep 0.5
done
wait_for "$log" "/warm-1500.txt] size=10 - ok" 120
start_writer
while ((SECONDS < warm_up)); do fault_round; done
settle
figures "after warm-up"
heap_warm=$last_heap rss_warm=$last_rss

start_writer
next_progress=$((SECONDS + 60))
while ((SECONDS < seconds)); do
  fault_round
  if ((SECONDS >= next_progress && SECONDS < seconds)); then
    figures "running"
    next_progress=$((SECONDS + 60))
  fi
done
settle
figures "end"

verdicts=$(grep -c '] size=' "$log" || true)
printf '(%d files written, %d lines about files logged, %d fault rounds, %d reloads)\n' \
  "$written" "$verdicts" "$round" "$reloads"
if ((sanitized)); then
  stop "$daemon_pid" 60
  daemon_pid=""
  if grep -q "LeakSanitizer" "$work/quvex-nss.err"; then
    grep -E "LeakSanitizer|^(Direct|Indirect) leak|^SUMMARY" "$work/quvex-nss.err"
    echo "soak: the whole report is in $work/quvex-nss.err (kept)"
    keep=1
  else
    echo "LeakSanitizer reported no leak at the daemon's end"
  fi
else
  awk -v a="$heap_warm" -v b="$last_heap" -v c="$rss_warm" -v d="$last_rss" \
    'BEGIN { printf "in-use heap end / warm-up: %+.1f %%   RSS end / warm-up: %+.1f %%\n", (b - a) * 100 / a, (d - c) * 100 / c }'
fi
