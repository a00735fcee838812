#!/usr/bin/env bash
# Runs a test of csvdb on a start folder shared by the client machines of a GlusterFS test bed
# (bed.sh), on a bed of its own or on one that several tests share, so that the bed is built once.
# Usage:
#   run.sh CSVDB TEST [KEY=VALUE...]  builds a bed, runs TEST, and tears the bed down, also when
#                                     the test fails or is interrupted; the KEY=VALUE pairs go to
#                                     bed.sh up, volume or mount options in place of the bed's own
#   run.sh CSVDB nemesis STEP...      the same for the nemesis of the STEPs, on a bed with the
#                                     bed's own options
#   run.sh --up BED                   builds a bed in BED, a folder that is not there yet, and
#                                     leaves it up
#   run.sh --on BED CSVDB TEST [STEP...]
#                                     runs TEST on the bed that --up left in BED: clients,
#                                     two_clients, handoff, cases or nemesis
#   run.sh --down BED                 tears that bed down
# The tests:
#   clients      tests/shared_fs/stress.py: every statement kind from processes on all three
#                clients, the same names raced across them, explained by the history check
#   two_clients  the concurrency test (tests/storage/concurrency.py), its processes spread over
#                clients c1 and c2
#   handoff      handoff.py: the clients take turns, each seeing the other's changes at once
#   cases        every case file from client c1 (tests/fs_matrix.sh)
#   nemesis      tests/shared_fs/stress.py with the STEPs of a nemesis, such as
#                "pause s1 15 glusterfsd": the history check explains every answer through it
#   partition    faults.py: client c2 cut from the servers for 10 seconds
#   brick_loss   faults.py: a server crashes
# Exit status: the test's, 77 (with the reason) where the bed cannot be built here, or 1 then where
# CSVDB_REQUIRE_BEDS=1 (as CI sets it, having installed what the bed needs).
set -u
here=$(dirname "$(realpath "$0")")
bed_sh=$here/bed.sh
# shellcheck source-path=SCRIPTDIR source=../shared_fs/bed_runner.sh
source "$here/../shared_fs/bed_runner.sh"

usage() {
  echo "Usage: $0 CSVDB TEST [KEY=VALUE...] | --up BED | --on BED CSVDB TEST | --down BED" >&2
  exit 2
}

# Runs the test $1 with csvdb $2 (and a nemesis's steps) on the bed in $bed, and ends the run;
# prints the clients' last errors if it fails.
run_test() {
  local test=$1 binary=$2
  shift 2
  local on_c1=(bash "$bed_sh" on c1 "$bed")
  case $test in
    clients | nemesis) stress "$binary" "$@" ;;
    two_clients) spread_concurrency "$binary" "$bed/mnt" c1 c2 ;;
    handoff) "${on_c1[@]}" python3 "$here/handoff.py" "$binary" "$bed" ;;
    cases) CSVDB_GLUSTERFS_BED=$bed bash "$tests/fs_matrix.sh" "$binary" glusterfs ;;
    *) "${on_c1[@]}" python3 "$here/faults.py" "$binary" "$bed" "$test" ;;
  esac
  ended $?
}

[ $# -ge 2 ] || usage
trap 'exit 130' INT
trap 'exit 143' TERM
case $1 in
  --up)
    bed=$(realpath "$2")
    # What an interrupted run left goes first.
    bash "$bed_sh" down "$bed"
    rm -f "$bed.skipped"
    mkdir "$bed" || exit 1
    trap 'bash "$bed_sh" down "$bed"' EXIT
    build
    trap - EXIT
    exit 0
    ;;
  --down)
    bed=$(realpath "$2")
    bash "$bed_sh" down "$bed"
    rm -f "$bed.skipped"
    exit 0
    ;;
  --on)
    [ $# -ge 4 ] || usage
    bed=$(realpath "$2")
    case $4 in
      clients | two_clients | handoff | cases | nemesis) ;;
      *) echo "$0: $4 needs a bed of its own" >&2 && exit 2 ;;
    esac
    if [ ! -f "$bed/id" ]; then
      [ -f "$bed.skipped" ] && skipped "$(cat "$bed.skipped")"
      echo "no test bed is up in $bed"
      exit 1
    fi
    run_test "$4" "$(realpath "$3")" "${@:5}"
    ;;
esac

binary=$(realpath "$1")
test=$2
shift 2
options=()
steps=()
case $test in
  clients | two_clients | handoff | cases) ;;
  # The bed's own options; the words after the test are the nemesis's steps.
  nemesis)
    steps=("$@")
    set --
    ;;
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
# The bricks and the mount live on the disk, in CSVDB_BEDS (/var/tmp unless set), not in the
# caller's TMPDIR, as in fs_matrix.sh.
bed=$(TMPDIR=${CSVDB_BEDS:-/var/tmp} mktemp -d -t csvdb-glusterfs.XXXXXX)
trap 'bash "$bed_sh" down "$bed"; rm -f "$bed.skipped"' EXIT
build "${options[@]}" "$@"
run_test "$test" "$binary" "${steps[@]}"
