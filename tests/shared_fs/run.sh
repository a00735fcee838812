#!/usr/bin/env bash
# Runs one test of csvdb on a start folder shared by the client machines of a test bed (the
# bed.sh of glusterfs/ or moosefs/, whose interface they share): builds the bed, runs the test
# from client c1, and tears the bed down, also when the test fails or is interrupted.
# Usage: run.sh BED_SH CSVDB TEST [KEY=VALUE...] [-- STEP...]
#   clients      stress.py: every statement kind from processes on all three clients, the same
#                names raced across them, explained by the history check; then the concurrency
#                test (tests/storage/concurrency.py), its processes spread over the three; then
#                glusterfs/handoff.py: c1 and c2 take turns, each seeing the other's changes at
#                once
#   partition    glusterfs/faults.py: client c2 cut from the servers for 10 seconds or more
#   server_loss  glusterfs/faults.py: server s1 crashes
#   nemesis      stress.py with the STEPs of a nemesis, such as "pause m 15 mfsmaster" (see
#                stress.py): the history check explains every answer through the fault
#   dead_session moosefs/dead_session.py: a killed mount's locks, held by its session on the
#                master until that is removed
# The KEY=VALUE pairs go to bed.sh up, in place of the bed's own options. Exit status: the
# test's, 77 (with the reason) where the bed cannot be built here, or 1 then where
# CSVDB_REQUIRE_BEDS=1 (as CI sets it, having installed what the bed needs).
set -u
if [ $# -lt 3 ]; then
  echo "Usage: $0 BED_SH CSVDB TEST [KEY=VALUE...]" >&2
  exit 2
fi
bed_sh=$(realpath "$1")
binary=$(realpath "$2")
test=$3
shift 3
here=$(dirname "$(realpath "$0")")
# shellcheck source-path=SCRIPTDIR source=bed_runner.sh
source "$here/bed_runner.sh"
case $test in
  clients | partition | server_loss | nemesis | dead_session) ;;
  *)
    echo "$0: no test $test" >&2
    exit 2
    ;;
esac
options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  options+=("$1")
  shift
done
[ $# -gt 0 ] && shift
steps=("$@")

# The bed's disks and mount live on the disk, in CSVDB_BEDS (/var/tmp unless set), not in the
# caller's TMPDIR, as in fs_matrix.sh.
bed=$(TMPDIR=${CSVDB_BEDS:-/var/tmp} mktemp -d -t "csvdb-$(basename "$(dirname "$bed_sh")").XXXXXX")
trap 'bash "$bed_sh" down "$bed"; rm -f "$bed.skipped"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
build "${options[@]}"
# The helpers find the bed's script here.
export CSVDB_BED=$bed_sh
on_c1=(bash "$bed_sh" on c1 "$bed")
case $test in
  clients)
    # Each works in a start folder of its own, and each runs whatever the one before found: they
    # show different faults.
    stress "$binary"
    stressed=$?
    spread_concurrency "$binary" "$bed/mnt" c1 c2 c3
    concurrency=$?
    "${on_c1[@]}" python3 "$tests/glusterfs/handoff.py" "$binary" "$bed" &&
      [ "$stressed" = 0 ] && [ "$concurrency" = 0 ]
    ;;
  nemesis) stress "$binary" "${steps[@]}" ;;
  dead_session) python3 "$tests/moosefs/dead_session.py" "$binary" "$bed" ;;
  *) "${on_c1[@]}" python3 "$tests/glusterfs/faults.py" "$binary" "$bed" "$test" ;;
esac
ended $?
