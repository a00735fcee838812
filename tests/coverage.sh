#!/usr/bin/env bash
# Builds the coverage preset, runs the whole suite there, and prints the lines run and the
# branches taken in each folder of shell/ and storage/: every branch, and without those of
# exceptions thrown and of lines with no code of their own (gcovr's --exclude-throw-branches
# --exclude-unreachable-branches).
# Usage: tests/coverage.sh [--shared-beds] [--untaken] [CTEST_ARGUMENT...]
#   --shared-beds  runs the GlusterFS, MooseFS and CephFS tests too, which are left out unless
#                  asked for, as their beds take minutes to build;
#   --untaken      lists each line with a branch that no test takes, by file;
#   CTEST_ARGUMENT narrows the run (-R 'case\.'); the figures then count that part alone.
# Needs gcovr (Debian package gcovr). Leaves build/coverage/coverage-every.json and
# coverage-out.json, gcovr's reports. Exits 1 when a test failed, after printing the figures.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=build/coverage

shared_beds=
untaken=()
while [ $# -gt 0 ]; do
  case $1 in
    --shared-beds) shared_beds=1 ;;
    --untaken) untaken=(--untaken) ;;
    *) break ;;
  esac
  shift
done
command -v gcovr >/dev/null || { echo "coverage.sh needs gcovr: apt-get install gcovr" >&2; exit 1; }

cmake --preset coverage
cmake --build --preset coverage

# The counts start from nothing: the build ran the unit tests once, to list them. Each object's
# counts file is made empty before the run, writable by every user, since the suite runs csvdb
# as nobody too and a process that cannot write its counts says so on standard error. An empty
# file is one the runtime fills as if it made it.
find "$build" -name '*.gcda' -delete
find "$build" -name '*.gcno' -print0 | while IFS= read -r -d '' notes; do
  counts=${notes%.gcno}.gcda
  : >"$counts"
  chmod 666 "$counts"
done

excluded=()
[ -n "$shared_beds" ] || excluded=(-E '^storage\.(glusterfs|moosefs|cephfs)\.')
status=0
ctest --preset coverage "${excluded[@]}" "$@" || status=1

# A counts file no process wrote is still empty, which gcov cannot read.
find "$build" -name '*.gcda' -empty -delete
# Only this build's counts are read: gcovr looks under the root too by default, where another
# coverage build, such as the mutation runs' own, would add its counts.
report() {
  gcovr --root . --object-directory "$build" --filter 'shell/' --filter 'storage/' \
    -j 8 "$@" "$build"
}
report --json "$build/coverage-every.json"
report --exclude-throw-branches --exclude-unreachable-branches --json "$build/coverage-out.json"
python3 tests/coverage_figures.py "$build/coverage-every.json" "$build/coverage-out.json" \
  "${untaken[@]}"
exit "$status"
