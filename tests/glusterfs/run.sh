#!/usr/bin/env bash
# Runs one test of csvdb on a start folder shared by the client machines of a GlusterFS test bed:
# builds the bed (bed.sh), runs the test, and tears the bed down, also when the test fails or is
# interrupted.
# Usage: run.sh CSVDB TEST [KEY=VALUE...]
#   clients      tests/shared_fs/stress.py: every statement kind from processes on all three
#                clients, the same names raced across them, explained by the history check
#   two_clients  the concurrency test (tests/storage/concurrency.py), its processes spread over
#                clients c1 and c2
#   handoff      handoff.py: the clients take turns, each seeing the other's changes at once
#   partition    faults.py: client c2 cut from the servers for 10 seconds
#   brick_loss   faults.py: a server crashes
# The KEY=VALUE pairs go to bed.sh up: volume or mount options in place of the bed's own. Exit
# status: the test's, 77 (with the reason) where the bed cannot be built here, or 1 then where
# CSVDB_REQUIRE_BEDS=1 (as CI sets it, having installed what the bed needs).
set -u
if [ $# -lt 2 ]; then
  echo "Usage: $0 CSVDB TEST [KEY=VALUE...]" >&2
  exit 2
fi
binary=$(realpath "$1")
test=$2
shift 2
here=$(dirname "$(realpath "$0")")

# The bricks and the mount live on the disk, not in the caller's TMPDIR, as in fs_matrix.sh.
bed=$(TMPDIR=/var/tmp mktemp -d -t csvdb-glusterfs.XXXXXX)
trap 'bash "$here/bed.sh" down "$bed"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

options=()
case $test in
  clients | two_clients | handoff) ;;
  # A client gives up on a server it cannot reach after network.ping-timeout, and its statements
  # fail; a server lets go of a silent client's locks once TCP gives up on it, which the server.*
  # options make 5 seconds, well within the other client's 10 seconds of waiting for them. With
  # the defaults, 42 seconds each, a client cut off for 10 seconds only waits.
  partition | brick_loss)
    options=(network.ping-timeout=2 server.tcp-user-timeout=5 server.keepalive-time=2
             server.keepalive-interval=1 server.keepalive-count=3)
    ;;
  *)
    echo "$0: no test $test" >&2
    exit 2
    ;;
esac

said=$(bash "$here/bed.sh" up "$bed" "${options[@]}" "$@" 2>&1)
case $? in
  0) ;;
  77)
    echo "$said"
    [ "${CSVDB_REQUIRE_BEDS:-}" = 1 ] && echo "CSVDB_REQUIRE_BEDS=1: the bed must be built" &&
      exit 1
    exit 77
    ;;
  *) echo "the test bed failed: $said" && exit 1 ;;
esac

on_c1=(bash "$here/bed.sh" on c1 "$bed")
case $test in
  clients) python3 "$here/../shared_fs/stress.py" "$here/bed.sh" "$bed" "$binary" ;;
  two_clients)
    TMPDIR=$bed/mnt "${on_c1[@]}" python3 "$here/../storage/concurrency.py" "$binary" \
      "$(printf "%q " "${on_c1[@]}")" "$(printf "%q " bash "$here/bed.sh" on c2 "$bed")"
    ;;
  handoff) "${on_c1[@]}" python3 "$here/handoff.py" "$binary" "$bed" ;;
  *) "${on_c1[@]}" python3 "$here/faults.py" "$binary" "$bed" "$test" ;;
esac
status=$?
[ "$status" = 0 ] || bash "$here/bed.sh" logs "$bed"
exit "$status"
