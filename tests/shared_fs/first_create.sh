#!/usr/bin/env bash
# Measures the first change of database names in a fresh start folder made from three client
# machines at one instant, when the start folder's names lock file does not exist yet and is
# made by whichever process gets there first: each round, in a new start folder, c1, c2 and c3
# each run CREATE DATABASE of a name of their own at once. Prints each round in which an answer
# or the folder left is not what one order of the three explains, then the count and what the
# bed's check says (GlusterFS: whether `heal info` lists an entry). Not a test CI runs: the
# README gives its figures.
# Usage: first_create.sh BED_SH CSVDB ROUNDS [KEY=VALUE...], BED_SH being a bed.sh of
# tests/glusterfs, tests/moosefs or tests/cephfs (for CephFS give CLIENTS=3).
set -u
if [ $# -lt 3 ]; then
  echo "Usage: $0 BED_SH CSVDB ROUNDS [KEY=VALUE...]" >&2
  exit 2
fi
bed_sh=$(realpath "$1")
binary=$(realpath "$2")
rounds=$3
shift 3
state=$(TMPDIR=/var/tmp mktemp -d -t csvdb-first.XXXXXX)
marks=$(mktemp -d)
trap 'bash "$bed_sh" down "$state" >/dev/null 2>&1; rm -rf "$marks"' EXIT
bash "$bed_sh" up "$state" "$@" >"$marks/up.log" 2>&1 || {
  cat "$marks/up.log"
  exit 1
}
clients=(c1 c2 c3)
expected="Database d_c1 created.|Database d_c2 created.|Database d_c3 created.|"
left=".csvdb-lock-names .d_c1.csvdb-lock .d_c2.csvdb-lock .d_c3.csvdb-lock d_c1 d_c2 d_c3 "
wrong=0
for round in $(seq 1 "$rounds"); do
  start=$state/mnt/r$round
  bash "$bed_sh" on c1 "$state" mkdir "$start"
  # Each waits, spinning on a file of the host, until all three are there to start at once.
  for client in "${clients[@]}"; do
    bash "$bed_sh" on "$client" "$state" bash -c "cd $start && until [ -e $marks/go$round ]; do :; done
      echo 'CREATE DATABASE d_$client;' | $binary" >"$marks/$client.out" 2>&1 &
  done
  sleep 0.5
  touch "$marks/go$round"
  wait
  said=$(cat "$marks"/c?.out | grep -v "All Done" | sort | tr '\n' '|')
  there=$(bash "$bed_sh" on c2 "$state" ls -A "$start" | tr '\n' ' ')
  if [ "$said" != "$expected" ] || [ "$there" != "$left" ]; then
    wrong=$((wrong + 1))
    echo "round $round: said $said; left $there"
  fi
done
check="agree"
bash "$bed_sh" check "$state" >"$marks/check" 2>&1 || check="disagree: $(head -c 300 "$marks/check")"
echo "$(basename "$(dirname "$bed_sh")"): $rounds rounds, $wrong wrong; the bed's servers $check"
[ "$wrong" = 0 ]
