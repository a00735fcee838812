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
#   cut, join, kill, pause, mount, loss, delay MACHINE STATE [ARGUMENT...]
#                             the faults of tests/shared_fs/machines.sh: a client cut off and
#                             joined again, a machine crashed, a server's process paused, a
#                             client's FUSE process killed and its mount made again, a client's
#                             packets lost or delayed
#   forget CLIENT STATE       removes the master's sessions of the client that no mount holds
#                             any more (`mfscli -SMS` lists them inactive; `mfscli -CRS/ID`):
#                             the locks that its crashed mount held go with them
#   logs STATE                prints the last lines that each client's mfsmount and the master
#                             logged, and each client's connections to the master
#   check STATE               exits 1, printing the master's counts, when a chunk is missing or
#                             has fewer copies than the goal
# Each exits 1 with a line on standard error when a step fails.
set -u
# shellcheck source-path=SCRIPTDIR source=../shared_fs/machines.sh
. "$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../shared_fs/machines.sh"

chunk_servers=(s1 s2 s3)
servers=(m "${chunk_servers[@]}")
clients=(c1 c2 c3)
fuse_command=mfsmount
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

machine_commands[forget]=forget_sessions

# Makes a machine whose /etc/mfs, /var/lib/mfs and log folder are folders of its own in the
# state folder, in which `mounts` has run.
mfs_machine() {
  local machine=$1 mounts=$2
  mkdir -p "$state/$machine/log" "$state/$machine/lib" "$state/$machine/etc"
  make_machine "$machine" "mount --bind $state/$machine/etc /etc/mfs &&
    mount --bind $state/$machine/lib /var/lib/mfs && $mounts" "$state/$machine/log/holder.log"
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
  check_host "moosefs-master moosefs-chunkserver moosefs-client moosefs-cli" mfsmaster \
    mfschunkserver mfsmount mfssetgoal mfscli /var/lib/mfs/metadata.mfs.empty
  name_bed
  mkdir -p "$state/mnt"
  make_hub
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
    mfs_machine "$machine" "mount -t tmpfs tmpfs /run"
  done
  # A client keeps the host's /run, where the bed's commands find every machine's namespace.
  for machine in "${clients[@]}"; do
    mfs_machine "$machine" true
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
  (IFS=, && echo "mfsmaster=${address[m]},${mounts[*]}") >"$state/mount_options"
  for machine in "${clients[@]}"; do
    : >"$state/$machine/etc/mfsmount.cfg"
    mount_client "$machine"
  done
  on_machine c1 mfssetgoal -r "$goal" "$state/mnt" >/dev/null || die "cannot set goal $goal"
}

# Mounts the volume on a client with the bed's mount options; mfsmount stays in the
# foreground, so that it logs to its file.
mount_client() {
  start_daemon "$1" mfsmount mfsmount -f "$state/mnt" -o "$(cat "$state/mount_options")"
  await "the mount on $1" on_machine "$1" mountpoint -q "$state/mnt"
}

# The master keeps a session whose mount has gone, and the locks that it holds, for
# SESSION_SUSTAIN_TIME (a day unless set), in case the mount comes back.
forget_sessions() {
  local machine=$1 sessions ids id
  sessions=$(on_machine m mfscli -H "${address[m]}" -SMS -s ,) || die "cannot ask the master"
  # "inactive mounts, parameters:,ID,ADDRESS,..."
  mapfile -t ids < <(awk -F, -v address="${address[$machine]}" \
    '$1 == "inactive mounts" && $4 == address { print $3 }' <<<"$sessions")
  for id in "${ids[@]}"; do
    on_machine m mfscli -H "${address[m]}" -CRS/"$id" >/dev/null ||
      die "cannot remove session $id of $machine"
  done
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
  # A client that does not reach the master again after a cut shows here whether its
  # connection is there, and how far TCP has backed off its tries to send on it.
  for machine in "${clients[@]}"; do
    echo "---- the connections of $machine to the master"
    on_machine "$machine" ss -tni dst "${address[m]}"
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

run_command "$@"
