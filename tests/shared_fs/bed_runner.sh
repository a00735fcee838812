# shellcheck shell=bash disable=SC2154  # $bed and $bed_sh are the runner's
# What the runners of the shared file systems' test beds share (glusterfs/run.sh, cephfs/run.sh,
# and run.sh here for the beds of glusterfs/ and moosefs/): sourced, it sets $tests and the
# Python tests' PYTHONPATH; its functions act on the bed in $bed, which $bed_sh (the bed's
# bed.sh) runs, both set by the runner before it calls one.
tests=$(realpath "$(dirname "${BASH_SOURCE[0]}")/..")
# The Python tests find the module they share (tests/csvdb_test.py), and the helpers of the other
# folders as its packages, on PYTHONPATH, as CTest gives it them.
export PYTHONPATH=$tests

# Ends the run as skipped, saying why, or as failed where the bed is required.
skipped() {
  echo "$1"
  if [ "${CSVDB_REQUIRE_BEDS:-}" = 1 ]; then
    echo "CSVDB_REQUIRE_BEDS=1: the bed must be built"
    exit 1
  fi
  exit 77
}

# Builds the bed with the options given; ends the run where it cannot, the reason of a skip
# kept beside the bed ($bed.skipped) for the tests that were to share it.
build() {
  local said
  said=$(bash "$bed_sh" up "$bed" "$@" 2>&1)
  case $? in
    0) ;;
    77) echo "$said" >"$bed.skipped" && skipped "$said" ;;
    *) echo "the test bed failed: $said" && exit 1 ;;
  esac
}

# Prints the words that run a command on client $1, each quoted, for a test that takes them.
on() {
  printf "%q " bash "$bed_sh" on "$1" "$bed"
}

# Runs the stress test (stress.py) with csvdb $1 and the nemesis's steps that follow, if any.
stress() {
  python3 "$tests/shared_fs/stress.py" "$bed_sh" "$bed" "$@"
}

# Runs the concurrency test with csvdb $1 from client c1, its temporary folders in $2 on the
# file system, its processes spread over the clients named after that.
spread_concurrency() {
  local binary=$1 folder=$2 client prefixes=()
  shift 2
  for client in "$@"; do
    prefixes+=("$(on "$client")")
  done
  TMPDIR=$folder bash "$bed_sh" on c1 "$bed" python3 "$tests/storage/concurrency.py" "$binary" \
    "${prefixes[@]}"
}

# Ends the run with the test's status $1, after the bed's logs where the test failed.
ended() {
  [ "$1" = 0 ] || bash "$bed_sh" logs "$bed"
  exit "$1"
}
