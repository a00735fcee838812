# shellcheck shell=bash disable=SC2154  # address, servers and clients are the bed's
# The machines of a test bed on this one machine, sourced by each bed.sh: each machine a network
# namespace wired to a bridge in a namespace of the bed's own, with a holder process that keeps
# its private mount namespace; running commands on them, the faults a test makes on them, and
# the commands that every bed.sh takes.
#
# The bed.sh that sources this sets `address` (machine -> address on the bridge), `servers`,
# `clients` (every client a bed may have) and `fuse_command` (the name of a client's FUSE
# process), defines `up`, `logs`, `check` and `mount_client` (which mounts the file system on a
# client), and ends with `run_command "$@"`. Its other commands on a machine go in
# `machine_commands` (command -> function of the machine and the command's arguments). A bed
# whose commands on its machines need variables of their own defines `machine_env`, which prints
# them, NAME=VALUE a line.
#
# The commands on a machine that every bed takes, the faults:
#   cut CLIENT STATE            drops every packet between that client and the servers
#   join CLIENT STATE           lets them through again
#   kill MACHINE STATE          ends every process on the machine at once, as a crash would
#   pause MACHINE STATE SECONDS [COMMAND]
#                               stops the machine's processes (those named COMMAND, such as
#                               glusterfsd, where given) with SIGSTOP, and lets them go on
#                               (SIGCONT) after SECONDS, as a server that hangs and comes back;
#                               says "paused" once they are stopped
#   mount CLIENT STATE          ends the client's FUSE process at once, unmounts what is left,
#                               and mounts the file system there again: a client's crash and its
#                               way back (what ran in the old mount stays in it, answering that
#                               the transport endpoint is not connected)
#   loss CLIENT STATE PERCENT   drops that share of the packets the client sends and receives,
#                               each packet by chance; 0 lets every packet through again
#   delay CLIENT STATE DELAY    delays every packet between the client and the others by DELAY
#                               milliseconds, MEAN+JITTER for a delay drawn between MEAN-JITTER
#                               and MEAN+JITTER (such as 50+40), on a wire of Virtual
#                               Distributed Ethernet (vde_switch, wirefilter) in the hub; 0 puts
#                               the client back on the bridge
# A bed.sh adds its commands on the whole bed (COMMAND STATE, as `check`) to `bed_commands`.
# The commands of a machine run in the root folder: one started in a folder of a client's mount
# would otherwise enter that folder on the machine, which fails on a client cut off.

# The longest wait for a daemon to answer, in seconds.
await_seconds=60
declare -A machine_commands=([cut]=cut_off [join]=join_again [kill]=kill_crashed
                             [pause]=pause_processes [mount]=remount [loss]=lose_packets
                             [delay]=delay_link)
bed_commands=(up down logs check)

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

# The state folder's path names the bed, so two beds in two folders never share a name.
name_bed() {
  echo "$state" | md5sum | head -c 8 >"$state/id"
}

machine_env() {
  :
}

# The words that run a command on a machine, into `words`: in its network namespace and in the
# mount namespace its holder process keeps, in the folder of the same path there. (nsenter's
# own --wd opens the folder before it enters the namespace, so a command run from one client's
# mount would work in that client's mount, whatever machine it was meant for.)
machine_words() {
  local pairs
  mapfile -t pairs < <(machine_env)
  words=(nsenter -t "$(cat "$state/$1.pid")" -n -m -- env --chdir="$PWD" -- "${pairs[@]}")
}

on_machine() {
  local machine=$1 words
  shift
  machine_words "$machine"
  "${words[@]}" "$@"
}

# Waits for a command to succeed: a daemon that has started is ready only once it answers.
await() {
  local what=$1 i
  shift
  for ((i = 0; i < await_seconds * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  die "$what: not ready after $await_seconds seconds"
}

# Skips the bed, saying why, unless this host can make its machines and has what it names:
# commands, which the packages named provide, and files, given by their absolute paths.
check_host() {
  local packages=$1 need
  shift
  [ "$(id -u)" = 0 ] || skip "namespaces and mounts need root"
  for need in "$@" nft ip nsenter unshare; do
    [[ $need == /* ]] || command -v "$need" >/dev/null ||
      skip "no $need (packages $packages nftables iproute2)"
  done
  [ -c /dev/fuse ] || skip "no /dev/fuse"
  for need in "$@"; do
    [[ $need != /* ]] || [ -f "$need" ] || skip "no $need"
  done
  local probe
  probe="csvdb-probe-$$"
  ip netns add "$probe" 2>/dev/null || skip "network namespaces cannot be made here"
  ip netns delete "$probe"
  unshare --mount true 2>/dev/null || skip "mount namespaces cannot be made here"
}

# The namespace where the machines meet, and its bridge.
make_hub() {
  ip netns add "$(netns hub)" || die "cannot make the hub namespace"
  { ip -n "$(netns hub)" link add br0 type bridge && ip -n "$(netns hub)" link set br0 up; } ||
    die "cannot make the bridge"
}

# The commands that give a machine a /dev of its own, made in the folder `dev` and moved onto
# /dev: a tmpfs holding the devices the bed's programs use, each the host's bound in, and the
# usual links. Nothing on a machine can then remove, replace or make a name in the host's /dev,
# whatever path a daemon's log or its rotation takes; a bound device cannot even be removed.
own_dev() {
  local dev=$1 node
  printf '%s' "mkdir $dev && mount -t tmpfs -o mode=755,nosuid,nodev,size=64k dev $dev"
  for node in null zero full random urandom tty fuse; do
    [ -e "/dev/$node" ] && printf '%s' " && : >$dev/$node && mount --bind /dev/$node $dev/$node"
  done
  printf '%s' " && mkdir $dev/pts $dev/shm && mount --bind /dev/pts $dev/pts &&
    ln -s pts/ptmx $dev/ptmx && mount -t tmpfs -o mode=1777,nosuid,nodev shm $dev/shm &&
    ln -s /proc/self/fd $dev/fd && ln -s fd/0 $dev/stdin && ln -s fd/1 $dev/stdout &&
    ln -s fd/2 $dev/stderr && mount --move $dev /dev"
}

# Makes a machine: its network namespace, wired to the bridge, and a holder process that keeps
# its private mount namespace, with a /dev of its own, in which the command `mounts` has run;
# what goes wrong there is written to the file `log`.
make_machine() {
  local machine=$1 mounts=$2 log=$3 ns
  ns=$(netns "$machine")
  ip netns add "$ns" || die "cannot make network namespace $ns"
  # "name" and "dev" say what the machine's name is: ip reads a bare "m" as "mtu".
  ip -n "$(netns hub)" link add name "$machine" type veth peer name eth0 netns "$ns" ||
    die "cannot wire $machine"
  { ip -n "$(netns hub)" link set dev "$machine" master br0 up &&
    ip -n "$ns" addr add "${address[$machine]}/24" dev eth0 &&
    ip -n "$ns" link set eth0 up && ip -n "$ns" link set lo up; } || die "cannot address $machine"
  # The holder says "ready" once its mounts are made, and then only sleeps; its pipe closes
  # without a word if they fail, so the wait below ends either way. It keeps none of the
  # caller's input, so that a caller fed by a pipe does not wait on it.
  local ready
  mkfifo "$state/$machine.ready"
  nsenter --net="/run/netns/$ns" unshare --mount --propagation private -- bash -c "
    $(own_dev "$state/$machine.dev") && $mounts && echo ready && exec sleep infinity" \
    >"$state/$machine.ready" 2>>"$log" </dev/null &
  echo "$!" >"$state/$machine.pid"
  read -r ready <"$state/$machine.ready"
  rm "$state/$machine.ready"
  [ "$ready" = ready ] || die "cannot make the mounts of $machine: $(cat "$log")"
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

# Ends the processes at once; with a command name, only those of that name.
kill_processes() {
  local machine=$1 name=${2:-} pids="" pid
  for pid in $(machine_processes "$machine"); do
    [ -z "$name" ] || [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] && pids+=" $pid"
  done
  [ -z "$pids" ] && return 0
  # shellcheck disable=SC2086  # one argument per process
  kill -KILL $pids 2>/dev/null
  # A killed process has left the namespace once its namespace link is gone, even while it
  # waits, a zombie, for its parent to reap it.
  for pid in $pids; do
    while [ -e "/proc/$pid/ns/net" ]; do sleep 0.05; done
  done
}

kill_crashed() {
  [ -e "/run/netns/$(netns "$1")" ] || die "no namespace $(netns "$1") here"
  kill_processes "$1"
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
    kill_processes "$machine"
    ip netns delete "$(netns "$machine")" 2>/dev/null
  done
  # The delayed wires' switches and filters.
  kill_processes hub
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

# The processes of the machine that a pause stops: those named `name`, or all but its holder.
paused_processes() {
  local machine=$1 name=$2 pid holder
  holder=$(cat "$state/$machine.pid")
  for pid in $(machine_processes "$machine"); do
    if [ -n "$name" ]; then
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] && echo "$pid"
    else
      [ "$pid" != "$holder" ] && echo "$pid"
    fi
  done
}

# Whether each process is stopped (or gone), as SIGSTOP leaves it once it has left the call it
# was in.
all_stopped() {
  local pid state
  for pid in "$@"; do
    state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d ' ' -f 1)
    [ -z "$state" ] || [ "$state" = T ] || return 1
  done
}

# The processes that a pause stopped, which go on however this shell ends, and its timer, which
# ends with it.
paused=()
timer=""
trap '[ ${#paused[@]} = 0 ] || kill -CONT "${paused[@]}" 2>/dev/null
  [ -z "$timer" ] || kill "$timer" 2>/dev/null' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

pause_processes() {
  local machine=$1 seconds=${2:-} name=${3:-}
  [[ $seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] ||
    die "usage: bed.sh pause MACHINE STATE SECONDS [COMMAND]"
  mapfile -t paused < <(paused_processes "$machine" "$name")
  [ ${#paused[@]} -gt 0 ] || die "no process ${name:+named $name }on $machine"
  kill -STOP "${paused[@]}" || die "cannot stop the processes on $machine"
  await "the stop of ${name:-the processes} on $machine" all_stopped "${paused[@]}"
  echo "paused"
  # A signal ends the wait at once, not when its sleep ends.
  sleep "$seconds" &
  timer=$!
  wait "$timer"
  timer=""
  kill -CONT "${paused[@]}" 2>/dev/null
  paused=()
}

remount() {
  local machine=$1
  [[ " ${clients[*]} " == *" $machine "* ]] || die "$machine is no client"
  kill_processes "$machine" "$fuse_command"
  # The mount table, not mountpoint(1), whose stat of a mount whose FUSE process is gone fails.
  if on_machine "$machine" grep -q " $state/mnt " /proc/self/mountinfo; then
    on_machine "$machine" umount -l "$state/mnt" || die "cannot unmount $machine's mount"
  fi
  mount_client "$machine" || die "cannot mount the file system on $machine again"
}

# Replaces the table of packet loss on the machine in one step: by the new one, or by none
# for 0.
lose_packets() {
  local machine=$1 percent=${2:-} rules=""
  { [[ $percent =~ ^[0-9]+$ ]] && [ "$percent" -le 100 ]; } ||
    die "usage: bed.sh loss CLIENT STATE PERCENT (0 to 100)"
  [ "$percent" = 0 ] || rules="
table inet csvdb_loss {
  chain input {
    type filter hook input priority 0; iif lo accept; numgen random mod 100 < $percent drop;
  }
  chain output {
    type filter hook output priority 0; oif lo accept; numgen random mod 100 < $percent drop;
  }
}"
  on_machine "$machine" nft -f - <<RULES || die "cannot set the loss of $machine's packets"
table inet csvdb_loss {}
delete table inet csvdb_loss
$rules
RULES
}

# The delayed wire of a client: its end on the hub leaves br0 for a bridge of its own, which a
# tap device joins to a switch; a wirefilter joins that switch to a second, whose tap is on
# br0. Nothing changes in the client itself, so its connections go on through the change.
delay_link() {
  local machine=$1 delay=${2:-} hub wire need side
  [[ $delay =~ ^[0-9]+(\+[0-9]+)?$ ]] ||
    die "usage: bed.sh delay CLIENT STATE DELAY (MILLISECONDS or MEAN+JITTER, 0 for none)"
  [[ " ${clients[*]} " == *" $machine "* ]] || die "$machine is no client"
  undelay_link "$machine"
  [ "$delay" = 0 ] && return 0
  for need in vde_switch wirefilter; do
    command -v "$need" >/dev/null || die "no $need (packages vde-switch vde-wirefilter vdeplug)"
  done
  hub=$(netns hub)
  wire=$state/wire/$machine
  mkdir -p "$wire"
  for side in a b; do
    ip netns exec "$hub" vde_switch --sock "$wire/$side" --tap "$machine$side" --daemon \
      --pidfile "$wire/$side.pid" </dev/null >>"$wire/log" 2>&1 ||
      die "cannot start a switch for $machine: $(tail -n 1 "$wire/log")"
    await "the switch $machine$side" ip -n "$hub" link show "$machine$side"
  done
  ip netns exec "$hub" wirefilter -v "$wire/a:$wire/b" -d "$delay" --daemon \
    --pidfile "$wire/filter.pid" </dev/null >>"$wire/log" 2>&1 ||
    die "cannot start the wirefilter of $machine: $(tail -n 1 "$wire/log")"
  { ip -n "$hub" link add name "w$machine" type bridge &&
    ip -n "$hub" link set dev "w$machine" up &&
    ip -n "$hub" link set dev "${machine}a" master "w$machine" up &&
    ip -n "$hub" link set dev "${machine}b" master br0 up &&
    ip -n "$hub" link set dev "$machine" master "w$machine"; } ||
    die "cannot put $machine on the delayed wire"
}

# Puts the client's end back on br0 and ends its wire, where it has one.
undelay_link() {
  local machine=$1 hub wire pid pids=()
  hub=$(netns hub)
  wire=$state/wire/$machine
  [ -d "$wire" ] || return 0
  ip -n "$hub" link set dev "$machine" master br0 || die "cannot put $machine back on the bridge"
  ip -n "$hub" link delete "w$machine" 2>/dev/null
  for pid in "$wire"/*.pid; do
    [ -f "$pid" ] && pids+=("$(cat "$pid")")
  done
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
  for pid in "${pids[@]}"; do
    while [ -e "/proc/$pid" ]; do sleep 0.05; done
  done
  rm -rf "$wire"
}

# Runs the bed's command: COMMAND STATE [ARGUMENT...], or COMMAND MACHINE STATE [ARGUMENT...]
# for `on` and the commands on a machine. `on` puts the command in place of this shell, so that
# a signal sent to it reaches the command, and runs it in the caller's folder; every other
# command runs in the root folder.
run_command() {
  [ $# -ge 2 ] || die "usage: bed.sh COMMAND STATE [ARGUMENT...]"
  local command=$1 machine words
  if [[ " ${bed_commands[*]} " == *" $command "* ]]; then
    state=$(realpath "$2")
    shift 2
    cd / || die "cannot enter the root folder"
    "$command" "$@"
    return
  fi
  [ "$command" = on ] || [[ -v machine_commands[$command] ]] || die "no command $command"
  [ $# -ge 3 ] || die "usage: bed.sh $command MACHINE STATE"
  machine=$2
  state=$(realpath "$3")
  [ -f "$state/$machine.pid" ] || die "no machine $machine in $state"
  shift 3
  if [ "$command" = on ]; then
    machine_words "$machine"
    exec "${words[@]}" "$@"
  fi
  cd / || die "cannot enter the root folder"
  "${machine_commands[$command]}" "$machine" "$@"
}
