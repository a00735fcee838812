#!/usr/bin/env bash
# A line larger than the memory csvdb may use ends it with one line on standard error and
# status 1, never an abort; the statements before it stand.
# Usage: out_of_memory.sh CSVDB
set -u
binary=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
{
  echo 'CREATE DATABASE before;'
  head -c 300000000 /dev/zero | tr '\0' x
  printf '\nCREATE DATABASE after;\n'
} | (ulimit -v 150000 && "$binary") >out 2>err
status=$?
failed=0
check() { [ "$2" = "$3" ] || { echo "FAIL $1: got '$2', expected '$3'"; failed=1; }; }
check status "$status" 1
check stdout "$(cat out)" "Database before created."
check stderr "$(cat err)" "Error: out of memory"
check folders "$(ls)" "before
err
out"
exit "$failed"
