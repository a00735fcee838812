#!/usr/bin/env bash
# What the suite may leave behind on the machine, recorded before a run and looked at again
# after it, so that a run is seen to leave the machine as it found it: /dev/null the null
# device, and no network or mount namespace, mount, loop device, test bed's daemon or user that
# was not there at the start. A machine that something else changes meanwhile cannot be judged
# so: run it where the suite is alone, as on CI.
# Usage: machine_state.sh record FILE   writes what is there now into FILE
#        machine_state.sh check FILE    exits 1, naming each, where /dev/null is not the null
#                                       device or something is there that FILE does not hold
set -u

# The daemons of the test beds, and the FUSE file system of the file-system matrix.
daemons='^(glusterd|glusterfsd|glusterfs|mfsmaster|mfschunkserver|mfsmount|ceph-.*|bindfs)$'

# What is there now, one thing a line, sorted.
state() {
  local proc comm
  ip netns list 2>/dev/null | awk '{ print "named network namespace " $1 }'
  for proc in /proc/[0-9]*; do
    # Namespaces are told by their inode; a process gone meanwhile answers nothing.
    readlink "$proc/ns/net" "$proc/ns/mnt" 2>/dev/null | sed 's/^/namespace /'
    comm=$(cat "$proc/comm" 2>/dev/null) || continue
    # A daemon killed is gone, though its parent may not have reaped it yet.
    [[ $comm =~ $daemons ]] && [[ $(cat "$proc/stat" 2>/dev/null) =~ \)\ [^ZX] ]] &&
      echo "daemon $comm, process ${proc#/proc/}"
  done
  awk '{ print "mount of " $3 " on " $5 }' /proc/self/mountinfo
  losetup -n -l -O NAME,BACK-FILE 2>/dev/null | awk '{ print "loop device " $1 " on " $2 }'
  cut -d: -f1 /etc/passwd | sed 's/^/user /'
  cut -d: -f1 /etc/group | sed 's/^/group /'
}

null_device_problem() {
  if [ ! -c /dev/null ]; then
    echo "/dev/null is no character device: $(stat -c %F /dev/null 2>&1)"
    return
  fi
  [ "$(stat -c '%t:%T' /dev/null)" = 1:3 ] ||
    echo "/dev/null is the character device $(stat -c '%t:%T' /dev/null), not 1:3"
}

case ${1:-}:$# in
  record:2)
    state | LC_ALL=C sort -u >"$2"
    ;;
  check:2)
    [ -f "$2" ] || { echo "machine_state.sh: no record $2" >&2; exit 2; }
    problem=$(null_device_problem)
    left=$(state | LC_ALL=C sort -u | LC_ALL=C comm -13 "$2" -)
    [ -z "$problem" ] && [ -z "$left" ] && exit 0
    echo "The machine is not as the run found it:"
    [ -n "$problem" ] && echo "  $problem"
    [ -n "$left" ] && while IFS= read -r thing; do echo "  left: $thing"; done <<<"$left"
    exit 1
    ;;
  *)
    echo "Usage: $0 record FILE | check FILE" >&2
    exit 2
    ;;
esac
