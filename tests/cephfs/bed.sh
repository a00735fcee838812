#!/usr/bin/env bash
# A CephFS test bed on this one machine: a monitor, a manager, three OSDs (BlueStore on a small
# file each) and a metadata server, each a machine of its own, and two client machines (three
# with CLIENTS=3) with the file system mounted by ceph-fuse at the same path. Every machine is a
# network and mount namespace of its own; they meet on a bridge inside a namespace of the bed's
# own, so its addresses exist nowhere else. Every daemon's configuration, data, logs, admin
# sockets and run folder are in the state folder, and each machine sees empty folders of its own
# in place of /etc/ceph, /var/lib/ceph, /var/log/ceph and /run/ceph, so nothing of the host's
# Ceph, if it has one, reaches the bed or is changed by it.
#
# Usage, STATE being a new empty folder that holds the bed's names, OSDs and logs:
#   up STATE [KEY=VALUE...]   builds the bed; the file system is mounted at STATE/mnt on each
#                             client. A KEY=VALUE is a Ceph option (such as
#                             client_cache_size=100) set for every daemon and client in place of
#                             the bed's own, but CLIENTS=3, which makes a third client c3. Exits
#                             77, saying why, where namespaces, FUSE or Ceph are missing here
#   down STATE                ends every process of the bed, unmounts it, and removes STATE
#   on MACHINE STATE CMD...   runs CMD on a client (c1, c2, c3) or a server (mon, mgr, osd1,
#                             osd2, osd3, mds), in the caller's folder, with CEPH_CONF naming
#                             the bed's configuration
#   cut, join, kill, pause, mount, loss, delay MACHINE STATE [ARGUMENT...]
#                             the faults of tests/shared_fs/machines.sh: a client cut off and
#                             joined again, a machine crashed, a server's process paused, a
#                             client's FUSE process killed and its mount made again, a client's
#                             packets lost or delayed
#   forget CLIENT STATE       evicts the metadata server's sessions of the client that are not
#                             its mount's (`ceph tell mds.mds client evict id=ID`): a killed
#                             ceph-fuse's capabilities, which the others wait for until its
#                             session times out, go with them
#   check STATE               exits 1, saying what, where the metadata server lists damage
#   logs STATE                prints the cluster's state and the last errors the clients logged
# Each exits 1 with a line on standard error when a step fails.
set -u
# shellcheck source-path=SCRIPTDIR source=../shared_fs/machines.sh
. "$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../shared_fs/machines.sh"

servers=(mon mgr osd1 osd2 osd3 mds)
osds=(osd1 osd2 osd3)
# The clients a bed may have; CLIENTS says how many it makes.
clients=(c1 c2 c3)
declare -A address=([mon]=10.215.0.11 [mgr]=10.215.0.12 [osd1]=10.215.0.13 [osd2]=10.215.0.14
                    [osd3]=10.215.0.15 [mds]=10.215.0.16 [c1]=10.215.0.21 [c2]=10.215.0.22
                    [c3]=10.215.0.23)
fs=cephfs
fuse_command=ceph-fuse
# A cluster settles over some seconds.
await_seconds=120
machine_commands[forget]=forget_sessions

made_clients() {
  cat "$state/clients"
}

# Every command on a machine finds the bed's configuration.
machine_env() {
  echo "CEPH_CONF=$state/ceph.conf"
}

ceph_cli() {
  on_machine mon ceph --connect-timeout 30 "$@"
}

# Runs a command with what it prints kept in the bed's log of its making, which a failure of
# `up` quotes the end of.
logged() {
  "$@" >>"$state/log/up.log" 2>&1
}

last_logged() {
  tail -n 3 "$state/log/up.log"
}

# Makes a machine in whose private mount namespace Ceph's own folders are empty ones of the
# bed's.
ceph_machine() {
  local machine=$1 folder mounts=""
  mkdir -p "$state/hidden/$machine"
  for folder in /etc/ceph /var/lib/ceph /var/log/ceph /run/ceph; do
    [ -d "$folder" ] && mounts+="mount --bind $state/hidden/$machine $folder && "
  done
  make_machine "$machine" "${mounts}true" "$state/log/$machine.holder.log"
}

# The configuration of every daemon and client. Authentication is off: the bed's machines
# exist only inside its own namespaces, and a test bed needs no keys (never so in production).
# The OSDs are small (sparse files of 4 GiB: BlueFS failed to find room on 1 GiB under the case
# files) and so is what they may keep in memory; each OSD is a failure domain of
# its own, all three being on this one host; a daemon that stops answering is marked down
# within a few seconds. The capabilities that the metadata server grants and takes back keep
# each client's caches coherent with the others; the kernel keeps no file contents
# (fuse_disable_pagecache), so every read reaches ceph-fuse. A folder's size is the count of its
# entries, as on a local file system, not the bytes below it, which the metadata server sums up
# some time after they change. Files keep their ACLs, which ceph-fuse refuses unless told.
write_config() {
  local fsid option
  fsid=$(uuidgen)
  cat >"$state/ceph.conf" <<EOF
[global]
fsid = $fsid
mon_initial_members = mon
mon_host = ${address[mon]}
public_network = 10.215.0.0/24
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
ms_bind_ipv6 = false
run_dir = $state/run
admin_socket = $state/run/\$cluster-\$name.asok
log_file = $state/log/\$name.log
keyring = $state/keyring
crash_dir = $state/crash
osd_pool_default_size = 3
osd_pool_default_min_size = 2
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
mon_data_avail_warn = 1
mon_data_avail_crit = 0
mon_warn_on_pool_no_redundancy = false
mon_allow_pool_delete = true
osd_heartbeat_interval = 1
osd_heartbeat_grace = 5
mon_osd_min_down_reporters = 1

[mon]
mon_data = $state/mon

[mgr]
mgr_data = $state/mgr

[osd]
osd_data = $state/osd.\$id
osd_objectstore = bluestore
bluestore_block_create = true
bluestore_block_size = 4294967296
bluestore_fsck_on_mkfs = false
bluestore_cache_autotune = false
bluestore_cache_size = 67108864
osd_memory_target = 939524096
osd_memory_cache_min = 67108864
osd_op_num_shards = 2
osd_op_num_threads_per_shard = 1

[mds]
mds_data = $state/mds
mds_cache_memory_limit = 134217728

[client]
fuse_disable_pagecache = true
client_dirsize_rbytes = false
client_acl_type = posix_acl
EOF
  if [ $# -gt 0 ]; then
    echo "[global]" >>"$state/ceph.conf"
    for option in "$@"; do
      echo "${option%%=*} = ${option#*=}" >>"$state/ceph.conf"
    done
  fi
}

up() {
  [ -d "$state" ] || die "no folder $state"
  check_host "ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph-common uuid-runtime" ceph-mon \
    ceph-mgr ceph-osd ceph-mds ceph-fuse ceph monmaptool ceph-authtool uuidgen
  name_bed
  local option options=() count=2
  for option in "$@"; do
    case $option in
      CLIENTS=*) count=${option#CLIENTS=} ;;
      *=*) options+=("$option") ;;
      *) die "not KEY=VALUE: $option" ;;
    esac
  done
  [[ $count == [123] ]] || die "CLIENTS is 1, 2 or 3, not $count"
  local machines=("${servers[@]}") i
  for ((i = 1; i <= count; i++)); do
    echo "c$i"
  done >"$state/clients"
  mapfile -t -O "${#machines[@]}" machines <"$state/clients"
  mkdir -p "$state/mnt" "$state/log" "$state/run" "$state/crash" "$state/mon" "$state/mgr" \
    "$state/mds"
  write_config "${options[@]}"
  make_hub
  local machine
  for machine in "${machines[@]}"; do
    ceph_machine "$machine"
  done

  { logged monmaptool --create --fsid "$(sed -n 's/^fsid = //p' "$state/ceph.conf")" \
      --addv mon "[v2:${address[mon]}:3300,v1:${address[mon]}:6789]" "$state/monmap" &&
    logged ceph-authtool --create-keyring "$state/keyring" --gen-key -n mon. --cap mon 'allow *' &&
    logged on_machine mon ceph-mon --mkfs -i mon --monmap "$state/monmap"; } ||
    die "cannot make the monitor: $(last_logged)"
  logged on_machine mon ceph-mon -i mon || die "the monitor did not start: $(last_logged)"
  await "the monitor" ceph_cli mon stat
  logged on_machine mgr ceph-mgr -i mgr || die "the manager did not start: $(last_logged)"
  # The OSDs make their stores at once, each a second or two.
  local uuid id starting=()
  for machine in "${osds[@]}"; do
    uuid=$(uuidgen)
    id=$(ceph_cli osd new "$uuid") || die "the monitor gave no OSD id for $machine"
    mkdir "$state/osd.$id"
    { logged on_machine "$machine" ceph-osd -i "$id" --mkfs --osd-uuid "$uuid" &&
      logged on_machine "$machine" ceph-osd -i "$id"; } &
    starting+=($!)
  done
  for machine in "${osds[@]}"; do
    wait "${starting[0]}" || die "the OSD of $machine did not start: $(last_logged)"
    starting=("${starting[@]:1}")
  done
  await "the OSDs" osds_up 3
  logged on_machine mds ceph-mds -i mds || die "the metadata server did not start: $(last_logged)"
  { logged ceph_cli osd pool create cephfs_metadata 8 &&
    logged ceph_cli osd pool create cephfs_data 8 &&
    logged ceph_cli fs new "$fs" cephfs_metadata cephfs_data; } ||
    die "cannot make the file system: $(last_logged)"
  await "the metadata server" mds_active
  await "the placement groups" pgs_clean
  for machine in $(made_clients); do
    mount_client "$machine" || die "cannot mount the file system on $machine"
  done
}

# Mounts the file system on a client; ceph-fuse goes into the background once it is mounted.
# A killed ceph-fuse leaves its admin socket, which the next would fail to take.
mount_client() {
  local machine=$1
  rm -f "$state/run/ceph-client.$machine.asok"
  on_machine "$machine" ceph-fuse -n "client.$machine" "$state/mnt" \
    >>"$state/log/$machine.mount.log" 2>&1
}

osds_up() {
  [ "$(ceph_cli osd stat -f json | grep -o '"num_up_osds":[0-9]*')" = "\"num_up_osds\":$1" ]
}

mds_active() {
  ceph_cli mds stat | grep -q 'up:active'
}

pgs_clean() {
  local status
  status=$(ceph_cli pg stat) || return 1
  # "16 pgs: 16 active+clean; ..."
  [[ $status =~ ^([0-9]+)\ pgs:\ ([0-9]+)\ active\+clean\; ]] &&
    [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ]
}

# The ids of the sessions in the metadata server's list (JSON, on standard input) of the client
# named $1 but the one of id $2.
other_sessions() {
  python3 -c 'import json, sys
for session in json.load(sys.stdin):
    if session.get("client_metadata", {}).get("entity_id") == sys.argv[1] and \
            str(session["id"]) != sys.argv[2]:
        print(session["id"])' "$@"
}

forget_sessions() {
  local machine=$1 mount sessions ids id
  # A client with no mount has no session of its own.
  mount=$(on_machine "$machine" ceph --admin-daemon "$state/run/ceph-client.$machine.asok" \
    mds_sessions 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])') ||
    mount=none
  sessions=$(ceph_cli tell mds.mds session ls -f json 2>/dev/null) ||
    die "cannot ask the metadata server for its sessions"
  mapfile -t ids < <(other_sessions "$machine" "$mount" <<<"$sessions")
  for id in "${ids[@]}"; do
    ceph_cli tell mds.mds client evict id="$id" >/dev/null 2>&1 ||
      die "cannot evict session $id of $machine"
  done
}

# Asks the metadata server for the damage it has found in the file system's metadata; exits 1,
# printing it, where there is some.
check() {
  local damage
  # What the command says besides its answer (its connections' resets) goes to standard error.
  damage=$(ceph_cli tell mds.mds damage ls 2>/dev/null) || die "cannot ask the metadata server"
  [ "$(tr -d ' \n' <<<"$damage")" = "[]" ] && return 0
  echo "the metadata server lists damage: $damage"
  exit 1
}

logs() {
  [ -f "$state/mon.pid" ] || return 0
  echo "---- the cluster"
  timeout 20 nsenter -t "$(cat "$state/mon.pid")" -n -m -- \
    ceph --conf "$state/ceph.conf" --connect-timeout 10 status 2>&1
  local machine
  for machine in $(made_clients); do
    echo "---- the last errors in the log of $machine's ceph-fuse"
    grep -h -i -E ' (-1|0) .*(error|fail|evict|blocklist|stale|reconnect)' \
      "$state/log/client.$machine.log" 2>/dev/null | tail -n 10 | cut -c 1-240
  done
}

run_command "$@"
