#!/usr/bin/env bash
# A MooseFS test bed on this one machine: a master, three chunk servers and three client
# machines, each a network and mount namespace of its own, every file kept on two chunk servers
# (goal 2), the volume mounted at the same path on each client. The machines meet on a bridge
# inside a namespace of the bed's own, so its addresses exist nowhere else; each machine's
# /etc/mfs, /var/lib/mfs and /run are folders of the state folder, so nothing of one bed's
# MooseFS state reaches the host or the next bed.
#
# Usage, STATE being a new empty folder that holds the bed's names, chunks and logs:
#   up STATE [KEY=VALUE...]   builds the bed; the volume is mounted at STATE/mnt on each client
#                             with the options below, a KEY=VALUE given here in place of the one
#                             of that KEY: a setting of the master's and each chunk server's
#                             configuration where KEY is in capitals (MATOCS_TIMEOUT), else a
#                             mount option. Exits 77, saying why, where namespaces, FUSE or
#                             MooseFS are missing here
#   down STATE                ends every process of the bed, unmounts it, and removes STATE
#   on MACHINE STATE CMD...   runs CMD on client c1, c2 or c3 (or a server), in the caller's folder
#   cut CLIENT STATE          drops every packet between that client and the servers
#   join CLIENT STATE         lets them through again
#   kill SERVER STATE         ends every process on the master m or chunk server s1, s2 or s3 at
#                             once, as a crash would
#   logs STATE                prints the last lines that each client's mfsmount and the master
#                             logged
#   check STATE               exits 1, printing the master's counts, when a chunk is missing or
#                             has fewer copies than the goal
# Each exits 1 with a line on standard error when a step fails.
set -u

chunk_servers=(s1 s2 s3)
servers=(m "${chunk_servers[@]}")
clients=(c1 c2 c3)
goal=2
declare -A address=([m]=10.214.0.10 [s1]=10.214.0.11 [s2]=10.214.0.12 [s3]=10.214.0.13
                    [c1]=10.214.0.21 [c2]=10.214.0.22 [c3]=10.214.0.23)

# Every client sees every change of another at once: the kernel keeps no names, attributes or
# missing names, mfsmount keeps no folder listings, and no file's contents outlive the open
# that read them (mfscachemode=NO: the page cache is dropped at each open). The README's
# section on sharing a start folder says why.
mount_options=(mfscachemode=NO mfsattrcacheto=0 mfsentrycacheto=0 mfsdirentrycacheto=0
               mfsnegentrycacheto=0 mfsxattrcacheto=0 mfssymlinkcacheto=0)
# The daemons run as root on folders of the state folder; the master sends new chunks'
# replicas at once rather than after its first minute, and a chunk server keeps writing while
# its disk has 64 MiB left, not the 256 MiB a small test disk may lack.
server_settings=(WORKING_USER=root WORKING_GROUP=root REPLICATIONS_DELAY_INIT=0
                 HDD_LEAVE_SPACE_DEFAULT=64MiB)

die() {
  echo "bed.sh: $*" >&2
  exit 1
}

skip() {
  echo "skipped: $*"
  exit 77
}

# The namespace of a machine, named after the state folder so that two beds never meet.
netns() {
  echo "csvdb-$(cat "$state/id")-$1"
}

# Runs a command on a machine: in its network namespace and in the mount namespace its holder
# process keeps, in the folder of the same path there. (nsenter's own --wd opens the folder
# before it enters the namespace, so a command run from one client's mount would work in that
# client's mount, whatever machine it was meant for.)
on_machine() {
  local machine=$1
  shift
  nsenter -t "$(cat "$state/$machine.pid")" -n -m -- env --chdir="$PWD" -- "$@"
}

# Waits up to 60 seconds for a command to succeed: a daemon that has started is ready only once
# it answers.
await() {
  local what=$1 i
  shift
  for ((i = 0; i < 600; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  die "$what: not ready after 60 seconds"
}

check_host() {
  [ "$(id -u)" = 0 ] || skip "namespaces and mounts need root"
  local command
  for command in mfsmaster mfschunkserver mfsmount mfssetgoal mfscli nft ip nsenter unshare; do
    command -v "$command" >/dev/null || skip "no $command (packages moosefs-master \
moosefs-chunkserver moosefs-client moosefs-cli nftables iproute2)"
  done
  [ -c /dev/fuse ] || skip "no /dev/fuse"
  [ -f /var/lib/mfs/metadata.mfs.empty ] || skip "no /var/lib/mfs/metadata.mfs.empty"
  local probe
  probe="csvdb-probe-$$"
  ip netns add "$probe" 2>/dev/null || skip "network namespaces cannot be made here"
  ip netns delete "$probe"
  unshare --mount true 2>/dev/null || skip "mount namespaces cannot be made here"
}

# Makes a machine: its network namespace, wired to the bridge, and a holder process that keeps
# its private mount namespace, in which `mounts` has run.
make_machine() {
  local machine=$1 mounts=$2 ns
  ns=$(netns "$machine")
  ip netns add "$ns" || die "cannot make network namespace $ns"
  ip -n "$(netns hub)" link add name "$machine" type veth peer name eth0 netns "$ns" ||
    die "cannot wire $machine"
  { ip -n "$(netns hub)" link set dev "$machine" master br0 up &&
    ip -n "$ns" addr add "${address[$machine]}/24" dev eth0 &&
    ip -n "$ns" link set eth0 up && ip -n "$ns" link set lo up; } || die "cannot address $machine"
  mkdir -p "$state/$machine/log" "$state/$machine/lib" "$state/$machine/etc"
  # The holder says "ready" once its mounts are made, and then only sleeps; its pipe closes
  # without a word if they fail, so the wait below ends either way.
  local ready
  mkfifo "$state/$machine.ready"
  nsenter --net="/run/netns/$ns" unshare --mount --propagation private -- bash -c "
    mount --bind $state/$machine/etc /etc/mfs && mount --bind $state/$machine/lib /var/lib/mfs &&
    $mounts && echo ready && exec sleep infinity" >"$state/$machine.ready" \
    2>>"$state/$machine/log/holder.log" </dev/null &
  echo "$!" >"$state/$machine.pid"
  read -r ready <"$state/$machine.ready"
  rm "$state/$machine.ready"
  [ "$ready" = ready ] ||
    die "cannot make the mounts of $machine: $(cat "$state/$machine/log/holder.log")"
}

# Starts a daemon on a machine in the foreground, so that what it logs goes to its log file
# in the state folder (there is no syslog in the namespaces), detached from the caller's
# output.
start_daemon() {
  local machine=$1 name=$2
  shift 2
  (exec nsenter -t "$(cat "$state/$machine.pid")" -n -m -- setsid "$@" </dev/null \
    >>"$state/$machine/log/$name.log" 2>&1) &
}

# Writes the settings, one KEY = VALUE a line, into a configuration file.
write_settings() {
  local file=$1 setting
  shift
  for setting in "$@"; do
    echo "${setting%%=*} = ${setting#*=}"
  done >"$file"
}

# The number of chunk servers the master counts as connected, each with its disk.
chunk_servers_connected() {
  [ "$(on_machine m mfscli -H "${address[m]}" -SCS -s , 2>/dev/null |
    awk -F, '$1 == "chunk servers:" && $11 > 0' | wc -l)" -ge "$1" ]
}

up() {
  [ -d "$state" ] || die "no folder $state"
  check_host
  # The state folder's path names the bed, so two beds in two folders never share a name.
  echo "$state" | md5sum | head -c 8 >"$state/id"
  mkdir -p "$state/mnt"
  ip netns add "$(netns hub)" || die "cannot make the hub namespace"
  { ip -n "$(netns hub)" link add br0 type bridge && ip -n "$(netns hub)" link set br0 up; } ||
    die "cannot make the bridge"
  local option settings=() mounts=()
  declare -A given=()
  for option in "$@"; do
    given[${option%%=*}]=1
  done
  for option in "${mount_options[@]}" "${server_settings[@]}"; do
    [[ -v given[${option%%=*}] ]] || set -- "$option" "$@"
  done
  for option in "$@"; do
    if [[ ${option%%=*} =~ ^[A-Z_]+$ ]]; then
      settings+=("$option")
    else
      mounts+=("$option")
    fi
  done
  local machine
  for machine in "${servers[@]}"; do
    make_machine "$machine" "mount -t tmpfs tmpfs /run"
  done
  # A client keeps the host's /run, where the bed's commands find every machine's namespace.
  for machine in "${clients[@]}"; do
    make_machine "$machine" true
  done
  cp /var/lib/mfs/metadata.mfs.empty "$state/m/lib/metadata.mfs" || die "cannot copy metadata"
  write_settings "$state/m/etc/mfsmaster.cfg" "${settings[@]}"
  echo "* / rw,alldirs,admin,maproot=0:0" >"$state/m/etc/mfsexports.cfg"
  start_daemon m mfsmaster mfsmaster -f start
  # A chunk server that finds no master waits 5 seconds before it tries again.
  await "the master" on_machine m mfscli -H "${address[m]}" -SIG
  for machine in "${chunk_servers[@]}"; do
    mkdir "$state/$machine/chunks"
    echo "$state/$machine/chunks" >"$state/$machine/etc/mfshdd.cfg"
    write_settings "$state/$machine/etc/mfschunkserver.cfg" "${settings[@]}" \
      "MASTER_HOST=${address[m]}"
    start_daemon "$machine" mfschunkserver mfschunkserver -f start
  done
  await "the chunk servers" chunk_servers_connected "${#chunk_servers[@]}"
  for machine in "${clients[@]}"; do
    : >"$state/$machine/etc/mfsmount.cfg"
    start_daemon "$machine" mfsmount mfsmount -f "$state/mnt" -o \
      "$(IFS=, && echo "mfsmaster=${address[m]},${mounts[*]}")"
  done
  for machine in "${clients[@]}"; do
    await "the mount on $machine" on_machine "$machine" mountpoint -q "$state/mnt"
  done
  on_machine c1 mfssetgoal -r "$goal" "$state/mnt" >/dev/null || die "cannot set goal $goal"
}

# Every process whose network namespace is the machine's: what the bed started there, and
# whatever those started.
machine_processes() {
  local ns proc
  ns="/run/netns/$(netns "$1")"
  [ -e "$ns" ] || return 0
  for proc in /proc/[0-9]*; do
    [[ $proc/ns/net -ef $ns ]] && echo "${proc#/proc/}"
  done
}

kill_machine() {
  local pids
  pids=$(machine_processes "$1")
  [ -z "$pids" ] && return 0
  # shellcheck disable=SC2086  # one argument per process
  kill -KILL $pids 2>/dev/null
  # A killed process has left the namespace once its namespace link is gone, even while it
  # waits, a zombie, for its parent to reap it.
  local pid
  for pid in $pids; do
    while [ -e "/proc/$pid/ns/net" ]; do sleep 0.05; done
  done
}

# Unmounts the clients before their FUSE processes go, so that nothing waits on a dead mount;
# then ends every machine and its namespace. Safe on a bed made in part.
down() {
  [ -f "$state/id" ] || { rm -rf "$state"; return 0; }
  local machine
  for machine in "${clients[@]}"; do
    [ -f "$state/$machine.pid" ] && on_machine "$machine" umount -l "$state/mnt" 2>/dev/null
  done
  for machine in "${clients[@]}" "${servers[@]}"; do
    kill_machine "$machine"
    ip netns delete "$(netns "$machine")" 2>/dev/null
  done
  ip netns delete "$(netns hub)" 2>/dev/null
  rm -rf "$state"
}

cut_off() {
  on_machine "$1" nft -f - <<'EOF' || die "cannot cut $1"
table inet csvdb_cut {
  chain input { type filter hook input priority 0; policy drop; iif lo accept; }
  chain output { type filter hook output priority 0; policy drop; oif lo accept; }
}
EOF
}

join_again() {
  on_machine "$1" nft delete table inet csvdb_cut || die "cannot join $1"
}

# What each daemon logs as it starts, and each new session, is left out.
logs() {
  local machine
  for machine in "${clients[@]}" m; do
    echo "---- the last lines of the log of $machine's $([ "$machine" = m ] && echo mfsmaster ||
      echo mfsmount)"
    grep -v -e 'open files\? limit' -e 'malloc arena' -e 'monotonic clock' -e 'killer disabled' \
      -e 'max threads' -e 'st_dev' -e 'accepted connection' -e 'sessionid' -e 'register' \
      -e 'csdb: ' "$state/$machine"/log/mfs*.log | tail -n 10 | cut -c 1-240
  done
}

check() {
  local counts
  counts=$(on_machine m mfscli -H "${address[m]}" -SIC -s ,) || die "cannot ask the master"
  awk -F, '$2 ~ /^chunkclass (missing|endangered|undergoal):$/ && $3 != 0 { bad = 1 }
           END { exit !bad }' <<<"$counts" || return 0
  echo "the master counts chunks missing or short of their goal of $goal copies:"
  grep chunkclass <<<"$counts"
  exit 1
}

[ $# -ge 2 ] || die "usage: bed.sh COMMAND STATE [ARGUMENT...]"
command=$1
case $command in
  up | down | logs | check)
    state=$(realpath "$2")
    shift 2
    "$command" "$@"
    ;;
  on | cut | join | kill)
    [ $# -ge 3 ] || die "usage: bed.sh $command MACHINE STATE"
    machine=$2
    state=$(realpath "$3")
    [ -f "$state/$machine.pid" ] || die "no machine $machine in $state"
    shift 3
    case $command in
      on) exec nsenter -t "$(cat "$state/$machine.pid")" -n -m -- env --chdir="$PWD" -- "$@" ;;
      kill)
        [ -e "/run/netns/$(netns "$machine")" ] || die "no namespace $(netns "$machine") here"
        kill_machine "$machine"
        ;;
      cut) cut_off "$machine" ;;
      join) join_again "$machine" ;;
    esac
    ;;
  *) die "no command $command" ;;
esac
