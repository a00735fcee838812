#!/usr/bin/env bash
# A GlusterFS test bed on this one machine: three servers, each a network and mount namespace of
# its own running glusterd with one brick, a volume replicated on all three bricks, and three
# client machines, each a network and mount namespace with the volume mounted at the same path.
# The machines meet on a bridge inside a namespace of the bed's own, so its addresses exist
# nowhere else, and each server's /var/lib/glusterd, /var/log/glusterfs and /run are its own, so
# nothing of one bed's glusterd state reaches the next.
#
# Usage, STATE being a new empty folder that holds the bed's names, bricks and logs:
#   up STATE [KEY=VALUE...]   builds the bed; the volume is mounted at STATE/mnt on each client
#                             with the options below, a KEY=VALUE given here in place of the one
#                             of that KEY: a volume option where KEY holds a dot (network.x),
#                             else a mount option. Exits 77, saying why, where namespaces, FUSE
#                             or GlusterFS are missing here
#   down STATE                ends every process of the bed, unmounts it, and removes STATE
#   on MACHINE STATE CMD...   runs CMD on client c1, c2 or c3 (or a server), in the caller's
#                             folder
#   cut CLIENT STATE          drops every packet between that client and the servers
#   join CLIENT STATE         lets them through again
#   kill SERVER STATE         ends every process on server s1, s2 or s3 at once, as a crash would
#   logs STATE                prints the last errors that each client's GlusterFS logged, and
#                             how it ended if it crashed
#   check STATE               exits 1, printing what it lists, when `gluster volume heal VOLUME
#                             info` lists an entry: the bricks of the volume disagree
# Each exits 1 with a line on standard error when a step fails.
set -u

servers=(s1 s2 s3)
clients=(c1 c2 c3)
volume=csvdb
declare -A address=([s1]=10.213.0.11 [s2]=10.213.0.12 [s3]=10.213.0.13 [c1]=10.213.0.21
                    [c2]=10.213.0.22 [c3]=10.213.0.23)

# Every client sees every change of another at once: the kernel keeps no names, attributes or
# missing names, and the volume's own caches of names, attributes and contents are off, the
# README's section on sharing a start folder says why. Write-behind stays on, as it is by
# default: a sync sends what it holds, and csvdb syncs every change before it reports it.
mount_options=(entry-timeout=0 attribute-timeout=0 negative-timeout=0)
volume_options=(performance.open-behind=off performance.stat-prefetch=off
                performance.quick-read=off performance.io-cache=off performance.read-ahead=off
                performance.nl-cache=off)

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

gluster_cli() {
  on_machine s1 gluster --mode=script "$@"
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
  for command in glusterd gluster glusterfs mount.glusterfs nft ip nsenter unshare; do
    command -v "$command" >/dev/null ||
      skip "no $command (packages glusterfs-server glusterfs-client nftables iproute2)"
  done
  [ -c /dev/fuse ] || skip "no /dev/fuse"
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
  ip -n "$(netns hub)" link add "$machine" type veth peer name eth0 netns "$ns" ||
    die "cannot wire $machine"
  { ip -n "$(netns hub)" link set "$machine" master br0 up &&
    ip -n "$ns" addr add "${address[$machine]}/24" dev eth0 &&
    ip -n "$ns" link set eth0 up && ip -n "$ns" link set lo up; } || die "cannot address $machine"
  mkdir -p "$state/$machine/log" "$state/$machine/lib"
  # The holder says "ready" once its mounts are made, and then only sleeps; its pipe closes
  # without a word if they fail, so the wait below ends either way.
  local ready
  mkfifo "$state/$machine.ready"
  nsenter --net="/run/netns/$ns" unshare --mount --propagation private -- bash -c "
    $mounts && echo ready && exec sleep infinity" >"$state/$machine.ready" \
    2>>"$state/$machine/log/holder.log" &
  echo "$!" >"$state/$machine.pid"
  read -r ready <"$state/$machine.ready"
  rm "$state/$machine.ready"
  [ "$ready" = ready ] ||
    die "cannot make the mounts of $machine: $(cat "$state/$machine/log/holder.log")"
}

up() {
  [ -d "$state" ] || die "no folder $state"
  check_host
  # The state folder's path names the bed, so two beds in two folders never share a name.
  echo "$state" | md5sum | head -c 8 >"$state/id"
  mkdir -p "$state/mnt" "$state/bricks"
  ip netns add "$(netns hub)" || die "cannot make the hub namespace"
  { ip -n "$(netns hub)" link add br0 type bridge && ip -n "$(netns hub)" link set br0 up; } ||
    die "cannot make the bridge"
  local machine
  for machine in "${servers[@]}"; do
    make_machine "$machine" "mount -t tmpfs tmpfs /run && mkdir /run/gluster &&
      mount --bind $state/$machine/lib /var/lib/glusterd &&
      mount --bind $state/$machine/log /var/log/glusterfs"
    mkdir "$state/bricks/$machine"
  done
  # A client keeps the host's /run, where the bed's commands find every machine's namespace.
  for machine in "${clients[@]}"; do
    make_machine "$machine" "mount --bind $state/$machine/log /var/log/glusterfs"
  done
  # glusterd takes two seconds to start, so the three start together.
  local starting=()
  for machine in "${servers[@]}"; do
    on_machine "$machine" glusterd -p /run/glusterd.pid &
    starting+=($!)
  done
  for machine in "${servers[@]}"; do
    wait "${starting[0]}" || die "glusterd did not start on $machine"
    starting=("${starting[@]:1}")
    await "glusterd on $machine" on_machine "$machine" gluster --mode=script volume list
  done
  for machine in s2 s3; do
    gluster_cli peer probe "${address[$machine]}" >/dev/null || die "peer probe of $machine failed"
  done
  await "the peers" peers_connected
  local bricks=()
  for machine in "${servers[@]}"; do
    bricks+=("${address[$machine]}:$state/bricks/$machine")
  done
  gluster_cli volume create "$volume" replica 3 "${bricks[@]}" force >/dev/null ||
    die "cannot create the volume"
  local option options=() pairs=() mounts=()
  declare -A given=()
  for option in "$@"; do
    given[${option%%=*}]=1
  done
  for option in "${mount_options[@]}" "${volume_options[@]}"; do
    [[ -v given[${option%%=*}] ]] || options+=("$option")
  done
  for option in "${options[@]}" "$@"; do
    if [[ ${option%%=*} == *.* ]]; then
      pairs+=("${option%%=*}" "${option#*=}")
    else
      mounts+=("$option")
    fi
  done
  gluster_cli volume set "$volume" "${pairs[@]}" >/dev/null || die "cannot set ${pairs[*]}"
  gluster_cli volume start "$volume" >/dev/null || die "cannot start the volume"
  await "the bricks" bricks_online
  for machine in "${clients[@]}"; do
    mount_volume "$machine" "$(IFS=, && echo "${mounts[*]}")" ||
      die "cannot mount the volume on $machine"
  done
}

# Mounts the volume on a client with the mount options given. A mount can fail on a busy
# machine while the servers settle (the client gives up on its first fetch of the volume's
# layout), so it is made again a few times; what a failed try left mounted goes first.
mount_volume() {
  local machine=$1 options=$2 try
  for ((try = 0; try < 5; try++)); do
    on_machine "$machine" mount -t glusterfs -o "$options" "${address[s1]}:/$volume" \
      "$state/mnt" && return 0
    if on_machine "$machine" mountpoint -q "$state/mnt"; then
      on_machine "$machine" umount -l "$state/mnt"
    fi
    sleep 1
  done
  return 1
}

peers_connected() {
  [ "$(gluster_cli peer status | grep -c 'Peer in Cluster (Connected)')" = 2 ]
}

bricks_online() {
  [ "$(gluster_cli volume status "$volume" detail | grep -c '^Online.*: Y')" = 3 ]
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

logs() {
  local machine
  for machine in "${clients[@]}"; do
    echo "---- the last errors in the log of $machine's mount"
    grep -h -e ' [EC] \[' -e 'signal received' "$state/$machine"/log/*mnt*.log | tail -n 10 |
      cut -c 1-240
  done
}

# Every entry that a brick holds a change for that another brick lacks, or that the bricks hold
# in different forms; with every server up and no statement under way there is none.
check() {
  local info
  info=$(gluster_cli volume heal "$volume" info) || die "cannot ask the bricks: $info"
  grep -q '^Number of entries: [1-9]' <<<"$info" || return 0
  echo "gluster volume heal $volume info lists entries that the bricks disagree on:"
  grep -v '^$' <<<"$info"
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
