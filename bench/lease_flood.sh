#!/usr/bin/env bash
# Lease flood: how long quvex-nss takes over many files whose owner holds a
# write lease and ignores every break, and how long another user's file
# waits meanwhile.
#
# Starts the stand-ins as the memory soak does (NSS as a FUSE file system
# with one volume, VOL1; quvexd; the control agent) and quvex-nss. A holder
# process takes a write lease on each of N clean files through the volume
# before NSS lists them, ignoring the break signal; then NSS lists the N
# files, and at once another file is written through the volume. Printed:
# the seconds from the listing to that other file's verdict, and to the
# verdict of each tenth and of the last of the N files, with the kernel's
# lease-break time set to --break-time for the run.
#
# The holder either keeps its leases until the kernel breaks them (keep) or,
# as a file server does for its clients, takes a new write lease on a file
# as soon as the kernel has ended a break and nobody has the file open
# (retake): a file whose break has no opener waiting in it then costs a
# whole break time again at its next open. Or it lets every lease go at
# once, ending, as soon as the daemon has begun every file's break
# (release): the times are then counted from that moment. Printed too: the
# daemon's descriptors when the files are listed and at most afterwards
# (sampled every few milliseconds), and its descriptor limit.
#
# With --stop, once the daemon has begun every file's break, it gets a
# SIGTERM instead: printed are the seconds from the signal to its exit and
# how many files it named as not scanned.
#
# Usage: bench/lease_flood.sh [--files N] [--break-time SECONDS] [--pool MIN-MAX]
#                             [--holder keep|retake|release] [--stop] [--nofile N]
#                             [--build DIR] [--daemon PATH]
#   Defaults: 300 files, 20 s, pool 2-8, keep, no stop, the descriptor limit
#   of this shell (--nofile sets the daemon's soft limit), build directory
#   "build", the build's quvex-nss (--daemon runs another one, an older
#   build's say).
#   Needs root (FUSE, /proc/sys/fs/lease-break-time) and the build. The
#   break time is the machine's: the run holds the lock the tests take
#   around it (/tmp/quvex-tests-lease-break-time.lock) and gives the value
#   back at the end. Everything started is stopped and the volume unmounted
#   at the end, also after Ctrl-C or a failure.
set -euo pipefail
# Paths given (--build, --daemon) are taken from where the caller stands.
source_dir=$(cd "$(dirname "$0")/.." && pwd)

files=300 break_time=20 pool=2-8 holder=keep stop_daemon="" nofile="" build_arg=$source_dir/build daemon=""
usage() { sed -n '/^# Usage:/,/^#   at the end/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --files) files=${2:?}; shift 2 ;;
    --break-time) break_time=${2:?}; shift 2 ;;
    --pool) pool=${2:?}; shift 2 ;;
    --holder) holder=${2:?}; shift 2 ;;
    --stop) stop_daemon=1; shift ;;
    --nofile) nofile=${2:?}; shift 2 ;;
    --build) build_arg=${2:?}; shift 2 ;;
    --daemon) daemon=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
[[ $files =~ ^[1-9][0-9]*$ && $break_time =~ ^[1-9][0-9]*$ && $holder =~ ^(keep|retake|release)$ &&
   $nofile =~ ^([1-9][0-9]*)?$ ]] || usage

build=$(cd "$build_arg" 2>/dev/null && pwd) || { echo "lease flood: no build directory '$build_arg'" >&2; exit 1; }
daemon=${daemon:-$build/nss/daemon/quvex-nss}
agent=$build/tests/agent-standin scanner=$build/tests/quvexd-standin nss=$build/tests/nss-standin
for program in "$daemon" "$agent" "$scanner" "$nss"; do
  [ -x "$program" ] || { echo "lease flood: $program is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quvex-lease-flood.XXXXXX")
mnt=$work/nss volume=$work/nss/volumes/VOL1 log=$work/quvex-nss.log
break_file=/proc/sys/fs/lease-break-time break_before=""
nss_pid="" scanner_pid="" agent_pid="" daemon_pid="" holder_pid="" sampler_pid=""

bench_name="lease flood"
source "$source_dir/bench/script_processes.sh"

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop "$sampler_pid"
  stop "$holder_pid"
  stop "$daemon_pid" 60
  stop "$agent_pid"
  stop "$scanner_pid"
  stop "$nss_pid"
  if grep -qs " $mnt fuse" /proc/mounts; then fusermount3 -u -z "$mnt" 2>/dev/null || umount -l "$mnt" || true; fi
  [ -z "$break_before" ] || echo "$break_before" >"$break_file"
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'echo; echo "lease flood: interrupted"; exit 130' INT TERM

# The break time, under the tests' lock, held until this shell ends.
exec {break_lock}>>/tmp/quvex-tests-lease-break-time.lock
flock "$break_lock"
break_before=$(cat "$break_file")
echo "$break_time" >"$break_file"

mkdir -p "$mnt" "$work/backing" "$work/base" "$work/quarantine" "$work/templates"
"$nss" "$mnt" --volume "VOL1=$work/backing" -f --ready-fd 3 3>"$work/nss.ready" 2>"$work/nss.err" &
nss_pid=$!
wait_for "$work/nss.ready" ready
: >"$work/quvexd.rules"
"$scanner" --unix "$work/quvexd.sock" --script "$work/quvexd.rules" >"$work/quvexd.out" 2>&1 &
scanner_pid=$!
wait_for "$work/quvexd.out" ready
printf 'Subject: $REASON$ in $FILE$\n\n$VIRUSES$\n' >"$work/templates/email.templ"
cat >"$work/agent.conf" <<EOF
General/BaseDir=$work/base
General/IpcTimeout=2
NSS/NSSVolumesMountDir=$mnt/volumes
NSS/ProtectedVolumes=VOL1
NSS/CheckPoolOptions=$pool
Quarantine/Path=$work/quarantine
Notifications/Templates=$work/templates
Notifications/SendMail=no
DaemonCommunication/Address=local:$work/quvexd.sock
DaemonCommunication/Timeout=120
Actions/Infected=quarantine
Logging/FileName=$log
Logging/Level=info
Logging/IpcLevel=error
EOF
"$agent" --unix "$work/agent.sock" --config "$work/agent.conf" >"$work/agent.out" 2>&1 &
agent_pid=$!
wait_for "$work/agent.out" ready
(
  [ -z "$nofile" ] || ulimit -S -n "$nofile"
  exec env QX_NSS_MANAGE="$mnt/manage" QX_CHECK_PERIOD=1 "$daemon" "local:$work/agent.sock"
) >/dev/null 2>"$work/quvex-nss.err" &
daemon_pid=$!
wait_for "$log" "threads in pool"
limit=$(awk '/^Max open files/ { print $4 }' "/proc/$daemon_pid/limits")

# The daemon's descriptors, counted every few milliseconds: the highest
# count so far in $work/fds.peak.
sampler() {
  shopt -s nullglob
  local peak=0 fds
  while kill -0 "$daemon_pid" 2>/dev/null; do
    fds=("/proc/$daemon_pid/fd/"*)
    if ((${#fds[@]} > peak)); then peak=${#fds[@]}; echo "$peak" >"$work/fds.peak"; fi
    sleep 0.002
  done
}
descriptors() { local fds; shopt -s nullglob; fds=("/proc/$daemon_pid/fd/"*); echo "${#fds[@]}"; }

names=()
for ((i = 1; i <= files; i++)); do
  names+=("leased-$i.txt")
  printf 'clean %d\n' "$i" >"$work/backing/leased-$i.txt"
done

# The holder: a write lease on each file, SIGIO ignored. In retake mode,
# every millisecond or so: a file whose lease is not a write lease and not
# being broken (/proc/locks, after F_GETLEASE has let the kernel end a break
# whose time is over) gets a new one, when nobody has it open.
holder_script='
use strict; use Fcntl; use IO::Handle; use Time::HiRes qw(sleep);
my ($mode, @paths) = @ARGV; $SIG{IO} = "IGNORE";
my (@held, %by_id);
for my $path (@paths) {
  open(my $f, "<", $path) or die "$path: $!";
  fcntl($f, 1024, F_WRLCK) or die "lease on $path: $!";
  my ($dev, $ino) = (stat $f)[0, 1];
  my $major = (($dev >> 8) & 0xfff) | (($dev >> 32) & ~0xfff);
  my $minor = ($dev & 0xff) | (($dev >> 12) & ~0xff);
  $by_id{sprintf("%02x:%02x:%d", $major, $minor, $ino)} = scalar @held;
  push @held, $f;
}
print "ready\n"; STDOUT->flush;
while (1) {
  sleep 0.001;
  next unless $mode eq "retake";
  my @type = map { my $t = fcntl($_, 1025, 0); defined $t ? $t + 0 : -1 } @held;
  my %breaking;
  open(my $locks, "<", "/proc/locks") or die;
  while (<$locks>) {
    my @field = split;
    $breaking{$by_id{$field[5]}} = 1 if @field > 5 && $field[1] eq "LEASE" && $field[2] eq "BREAKING" && exists $by_id{$field[5]};
  }
  for my $i (0 .. $#held) {
    next if $type[$i] == F_WRLCK || $breaking{$i};
    fcntl($held[$i], 1024, F_UNLCK);
    fcntl($held[$i], 1024, F_WRLCK);
  }
}'
(cd "$volume" && exec perl -e "$holder_script" "$holder" "${names[@]}") >"$work/holder.out" &
holder_pid=$!
wait_for "$work/holder.out" ready 60

# NSS lists the N files, then the other file is written.
listed_fds=$(descriptors)
sampler &
sampler_pid=$!
# One event a write of the control file, all from one process.
(cd "$work/backing" && exec perl -e '
  my ($control, @names) = @ARGV;
  for my $name (@names) {
    my $event = "event\nVOL1\n<file><name>\\$name</name><action>1</action><size>" . (-s $name) . "</size></file>";
    open(my $f, "+<", $control) or exit 1; syswrite($f, $event) or exit 1;
    sysseek($f, 0, 0); sysread($f, my $answer, 4096); exit 1 unless $answer =~ /^ok\n/;
  }' "$mnt/control" "${names[@]}")
start=${EPOCHREALTIME/./}
printf 'clean other\n' >"$volume/other.txt"
echo "lease flood: $files write-leased files (holder: $holder), break time $break_time s, pool $pool," \
  "descriptor limit $limit"

elapsed() { local now=${EPOCHREALTIME/./}; printf '%6.1f' "$(((now - start) / 1000))e-3"; }

# The leases whose break has begun: the daemon has opened each file once.
breaking() { awk -v pid="$holder_pid" '$2 == "LEASE" && $3 == "BREAKING" && $5 == pid' /proc/locks | wc -l; }
if [ -n "$stop_daemon" ] || [ "$holder" = release ]; then
  for _ in $(seq 600); do (($(breaking) >= files)) && break; sleep 0.1; done
  (($(breaking) >= files)) || { echo "lease flood: only $(breaking) of $files breaks begun" >&2; exit 1; }
  echo "  every file's break begun after $(elapsed) s"
fi
if [ -n "$stop_daemon" ]; then
  start=${EPOCHREALTIME/./}
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || true
  echo "  stop: quvex-nss ended $(elapsed) s after SIGTERM;" \
    "$(grep -c -- '- not scanned: dropped from the queue at shutdown' "$log" || true) files named as dropped"
  daemon_pid=""
  exit 0
fi
if [ "$holder" = release ]; then
  start=${EPOCHREALTIME/./}
  stop "$holder_pid"
  holder_pid=""
  echo "  every lease let go at once"
fi
other_done="" done_count=0 next_mark=$(((files + 9) / 10))
deadline=$((SECONDS + 20 * break_time + 120))
while ((SECONDS < deadline)); do
  if [ -z "$other_done" ] && grep -qF "/other.txt] size=12 - ok" "$log"; then
    other_done=1
    echo "  the other file's verdict after $(elapsed) s"
  fi
  count=$(grep -c '/leased-[0-9]*\.txt\] size=[0-9]* - ok' "$log" || true)
  while ((count >= next_mark && done_count < files)); do
    done_count=$next_mark
    echo "  $done_count of the $files leased files scanned after $(elapsed) s"
    next_mark=$((next_mark + (files + 9) / 10))
    ((next_mark <= files)) || next_mark=$files
    ((done_count < files)) || break
  done
  [ -z "$other_done" ] || ((done_count < files)) || break
  sleep 0.05
done
((done_count >= files)) || echo "lease flood: $done_count of $files scanned when it gave up" >&2
printf '  lines: %d "waits in its worker", %d "lease waiter'"'"'s overflow", %d ERROR, %d "Too many open files"\n' \
  "$(grep -c 'waits in its worker for the break of a lease' "$log" || true)" \
  "$(grep -c "in the lease waiter's overflow" "$log" || true)" "$(grep -c '] nss ERROR ' "$log" || true)" \
  "$(grep -c 'Too many open files' "$log" || true)"
echo "  descriptors of quvex-nss: $listed_fds when the files were listed, at most $(cat "$work/fds.peak" 2>/dev/null || echo '?')"
