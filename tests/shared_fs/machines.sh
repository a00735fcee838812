# shellcheck shell=bash disable=SC2154  # address, servers and clients are the bed's
# The machines of a test bed on this one machine, sourced by each bed.sh: each machine a network
# namespace wired to a bridge in a namespace of the bed's own, with a holder process that keeps
# its private mount namespace; running commands on them, cutting a client off, crashing one, and
# the commands that every bed.sh takes.
#
# The bed.sh that sources this sets `address` (machine -> address on the bridge), `servers` and
# `clients` (every client a bed may have), defines `up`, `logs` and `check`, and ends with
# `run_command "$@"`. Its other commands on a machine go in `machine_commands` (command ->
# function of the machine). A bed whose commands on its machines need variables of their own
# defines `machine_env`, which prints them, NAME=VALUE a line.

# The longest wait for a daemon to answer, in seconds.
await_seconds=60
declare -A machine_commands=([cut]=cut_off [join]=join_again [kill]=kill_crashed)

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

# Runs the bed's command: COMMAND STATE [ARGUMENT...], or COMMAND MACHINE STATE [ARGUMENT...]
# for `on` and the commands on a machine. `on` puts the command in place of this shell, so that
# a signal sent to it reaches the command.
run_command() {
  [ $# -ge 2 ] || die "usage: bed.sh COMMAND STATE [ARGUMENT...]"
  local command=$1 machine words
  case $command in
    up | down | logs | check)
      state=$(realpath "$2")
      shift 2
      "$command" "$@"
      return
      ;;
  esac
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
  "${machine_commands[$command]}" "$machine"
}
