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
#   cut, join, kill, pause, mount, loss, delay MACHINE STATE [ARGUMENT...]
#                             the faults of tests/shared_fs/machines.sh: a client cut off and
#                             joined again, a machine crashed, a server's process paused, a
#                             client's FUSE process killed and its mount made again, a client's
#                             packets lost or delayed
#   logs STATE                prints the last errors that each client's GlusterFS logged, and
#                             how it ended if it crashed
#   check STATE               exits 1, printing what it lists, when `gluster volume heal VOLUME
#                             info` lists an entry that a heal does not mend within a minute:
#                             the bricks of the volume disagree
#   unstick STATE             restarts, one at a time, each brick process that holds a removal
#                             (a rename onto a file, or an unlink) in its locks translator in two
#                             statedumps in a row, until none does; prints a line for each
#                             restart, nothing where no brick holds one
# Each exits 1 with a line on standard error when a step fails.
set -u
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
# shellcheck source-path=SCRIPTDIR source=../shared_fs/machines.sh
. "$here/../shared_fs/machines.sh"

servers=(s1 s2 s3)
clients=(c1 c2 c3)
fuse_command=glusterfs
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

gluster_cli() {
  on_machine s1 gluster --mode=script "$@"
}

# Makes a machine, with folders of its own in the state folder for its logs and glusterd's
# state, in which `mounts` has run.
gluster_machine() {
  local machine=$1 mounts=$2
  mkdir -p "$state/$machine/log" "$state/$machine/lib"
  make_machine "$machine" "$mounts" "$state/$machine/log/holder.log"
}

up() {
  [ -d "$state" ] || die "no folder $state"
  check_host "glusterfs-server glusterfs-client" glusterd gluster glusterfs mount.glusterfs
  name_bed
  mkdir -p "$state/mnt" "$state/bricks"
  make_hub
  local machine
  for machine in "${servers[@]}"; do
    gluster_machine "$machine" "mount -t tmpfs tmpfs /run && mkdir /run/gluster &&
      mount --bind $state/$machine/lib /var/lib/glusterd &&
      mount --bind $state/$machine/log /var/log/glusterfs"
    mkdir "$state/bricks/$machine"
  done
  # A client keeps the host's /run, where the bed's commands find every machine's namespace.
  for machine in "${clients[@]}"; do
    gluster_machine "$machine" "mount --bind $state/$machine/log /var/log/glusterfs"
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
  (IFS=, && echo "${mounts[*]}") >"$state/mount_options"
  for machine in "${clients[@]}"; do
    mount_client "$machine" || die "cannot mount the volume on $machine"
  done
}

# Mounts the volume on a client with the bed's mount options. A mount can fail on a busy
# machine while the servers settle (the client gives up on its first fetch of the volume's
# layout), so it is made again a few times; what a failed try left mounted goes first.
mount_client() {
  local machine=$1 try
  for ((try = 0; try < 5; try++)); do
    on_machine "$machine" mount -t glusterfs -o "$(cat "$state/mount_options")" \
      "${address[s1]}:/$volume" "$state/mnt" && return 0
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

logs() {
  local machine
  for machine in "${clients[@]}"; do
    echo "---- the last errors in the log of $machine's mount"
    grep -h -e ' [EC] \[' -e 'signal received' "$state/$machine"/log/*mnt*.log | tail -n 10 |
      cut -c 1-240
  done
}

# Whether `heal info` lists no entry, that is none that a brick holds a change for that another
# lacks, or that the bricks hold in different forms.
bricks_agree() {
  local info
  info=$(gluster_cli volume heal "$volume" info) || die "cannot ask the bricks: $info"
  ! grep -q '^Number of entries: [1-9]' <<<"$info"
}

# With every server up and no statement under way the bricks agree, but for the changes of a
# client killed in their midst: it reached some bricks and not the others, and the self-heal
# daemon mends that only at its next crawl, ten minutes on. The heal asked for here mends it at
# once; what it cannot mend in a minute, such as a split brain, is a disagreement.
check() {
  bricks_agree && return 0
  gluster_cli volume heal "$volume" >/dev/null || die "cannot start a heal of $volume"
  (await "the heal of $volume" bricks_agree) 2>/dev/null && return 0
  echo "gluster volume heal $volume info lists entries that the bricks disagree on:"
  gluster_cli volume heal "$volume" info | grep -v '^$'
  exit 1
}

# A client killed while it held a file's internal lock (inodelk) can leave a removal of that file
# by another client in the bricks' locks translator after they let go of the lock: it waits there
# until the client gives up on it (network.frame-timeout). A brick that restarts drops it.
bed_commands+=(unstick)

# Prints "SERVER STACK UNIQUE OP" for each removal that waits in a brick's locks translator
# (held_removals.awk), from a statedump of every brick, which it then removes.
held_removals() {
  local machine dump
  for machine in "${servers[@]}"; do
    on_machine "$machine" sh -c 'rm -f /run/gluster/*.dump.*' || die "cannot clear $machine's dumps"
  done
  gluster_cli volume statedump "$volume" >/dev/null || die "cannot take the bricks' statedumps"
  for machine in "${servers[@]}"; do
    await "the statedump of $machine" dump_written "$machine"
    dump=$(on_machine "$machine" sh -c 'cat /run/gluster/*.dump.* && rm /run/gluster/*.dump.*') ||
      die "cannot read the statedump of $machine"
    awk -v machine="$machine" -v locks="$volume-locks" -f "$here/held_removals.awk" \
      <<<"$dump" || die "cannot read the statedump of $machine"
  done
}

# Whether the server's brick has written the whole of its statedump.
dump_written() {
  on_machine "$1" sh -c 'grep -q "^DUMP-END-TIME" /run/gluster/*.dump.*'
}

# Kills the server's brick process and starts it again, and waits for every brick to be online.
# glusterd takes a brick whose process it has not yet seen end for one running and starts none,
# so the start is asked for again until a new brick process runs.
restart_brick() {
  local killed
  killed=$(paused_processes "$1" glusterfsd | tr "\n" " ")
  kill_processes "$1" glusterfsd
  await "the restart of the brick of $1" brick_restarted "$1" "$killed"
  await "the bricks" bricks_online
}

# Asks glusterd to start the bricks that do not run; whether the server then runs a brick
# process that is none of `killed`.
brick_restarted() {
  local machine=$1 killed=$2 pid
  gluster_cli volume start "$volume" force >/dev/null || return 1
  for pid in $(paused_processes "$machine" glusterfsd); do
    [[ " $killed " == *" $pid "* ]] || return 0
  done
  return 1
}

# A removal seen in two statedumps in a row waits; one that passed through the translator meanwhile
# is in one dump at most. After each restart the dumps are taken anew, as the removal may have left
# the other bricks with it.
unstick() {
  local first second held restarts machine op
  for ((restarts = 0; restarts <= ${#servers[@]}; restarts++)); do
    first=$(held_removals) || exit 1
    second=$(held_removals) || exit 1
    held=$(comm -12 <(sort <<<"$first") <(sort <<<"$second") | grep -v '^$' | head -n 1)
    [ -z "$held" ] && return 0
    read -r machine _ _ op <<<"$held"
    restart_brick "$machine"
    echo "restarted the brick of $machine, which held a $op in its locks translator"
  done
  die "the bricks still hold a removal after ${#servers[@]} restarts: $held"
}

run_command "$@"
