#!/usr/bin/env bash
# Runs csvdb's tests on a start folder shared by client machines on CephFS. One test bed
# (bed.sh) serves them all, since building it is most of their time: `up` builds it, each test
# runs on it, `down` tears it down.
# Usage:
#   run.sh up STATE [KEY=VALUE...]   builds the bed in the folder STATE (made here); the pairs
#                                    go to bed.sh up
#   run.sh down STATE                tears it down
#   run.sh TEST CSVDB STATE [STEP...]
#                                    runs TEST on the bed in STATE:
#     cases           every case file from client c1 (fs_matrix.sh)
#     clients         the stress test (tests/shared_fs/stress.py): every statement kind from
#                     processes on three clients, their answers explained by the history check
#     two_clients     the concurrency test (tests/storage/concurrency.py), its processes spread
#                     over clients c1 and c2
#     server_loss     server_loss.py: an OSD of the three ends at once, as in a crash
#     cut_off_remedy  cut_off_remedy.py: statements hung on a client cut off end once its FUSE
#                     connection is aborted
#     nemesis         the stress test with the STEPs of a nemesis, such as "pause mds 15
#                     ceph-mds" (see stress.py): the history check explains every answer
# Each test works in a folder of its own on the file system, so they may share the bed in any
# order. Exit status: the test's; 77 (with the reason) where the bed could not be built here,
# which CSVDB_REQUIRE_BEDS=1 (set in CI, where the packages are installed) makes a failure.
set -u
here=$(dirname "$(realpath "$0")")
bed_sh=$here/bed.sh
# shellcheck source-path=SCRIPTDIR source=../shared_fs/bed_runner.sh
source "$here/../shared_fs/bed_runner.sh"

usage() {
  echo "Usage: $0 up|down STATE, or $0 TEST CSVDB STATE" >&2
  exit 2
}

# A bed that could not be built: the reason its `up` gave, as a skip or, where beds are
# required, as a failure.
not_built() {
  local reason=$1
  if [ "${CSVDB_REQUIRE_BEDS:-}" = 1 ]; then
    echo "FAIL: CSVDB_REQUIRE_BEDS=1, and the CephFS test bed was not built: $reason"
    exit 1
  fi
  echo "skipped: $reason"
  exit 77
}

[ $# -ge 2 ] || usage
case $1 in
  up)
    state=$2
    shift 2
    rm -rf "$state" "$state.skipped"
    mkdir -p "$state" || exit 1
    state=$(realpath "$state")
    said=$(bash "$bed_sh" up "$state" "$@" 2>&1)
    status=$?
    [ "$status" = 0 ] && exit 0
    if [ "$status" = 77 ]; then
      # What the tests on the bed say in place of their own run.
      echo "${said#skipped: }" >"$state.skipped"
      bash "$bed_sh" down "$state"
      not_built "$(cat "$state.skipped")"
    fi
    echo "$said"
    bash "$bed_sh" logs "$state"
    bash "$bed_sh" down "$state"
    exit 1
    ;;
  down)
    state=$2
    rm -f "$state.skipped"
    bash "$bed_sh" down "$state"
    exit $?
    ;;
esac

[ $# -ge 3 ] || usage
test=$1
binary=$(realpath "$2")
state=$3
steps=("${@:4}")
[ "$test" = nemesis ] || [ ${#steps[@]} = 0 ] || usage
if [ -f "$state.skipped" ]; then
  not_built "$(cat "$state.skipped")"
elif [ ! -f "$state/id" ]; then
  echo "FAIL: no CephFS test bed in $state (run.sh up makes one)"
  exit 1
fi
state=$(realpath "$state")

bed=$state
on_c1=(bash "$bed_sh" on c1 "$bed")
case $test in
  cases) CSVDB_CEPHFS_BED=$bed bash "$tests/fs_matrix.sh" "$binary" cephfs ;;
  # The bed's clients each hold their own statements' capabilities, which the others wait for:
  # 20 seconds of statements make some thousands.
  clients) CSVDB_STRESS_SECONDS=${CSVDB_STRESS_SECONDS:-20} stress "$binary" ;;
  nemesis) stress "$binary" "${steps[@]}" ;;
  two_clients)
    folder=$("${on_c1[@]}" mktemp -d -p "$bed/mnt" clients.XXXXXX) || exit 1
    # Two machines altering one table wait about half a second each time for the metadata
    # server to take its capabilities from the other: the full run would take ten minutes.
    CSVDB_RACE_EACH=${CSVDB_RACE_EACH:-10} CSVDB_RACE_FREE=${CSVDB_RACE_FREE:-20} \
      spread_concurrency "$binary" "$folder" c1 c2
    ;;
  server_loss | cut_off_remedy) "${on_c1[@]}" python3 "$here/$test.py" "$binary" "$bed" ;;
  *) usage ;;
esac
ended $?
