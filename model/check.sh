#!/usr/bin/env bash
# Checks the lock protocol's model with spin: each configuration of processes and faults, every
# interleaving, with no error; each planted fault with the error it must give; and each function
# of storage/ that a step of the model is named after still there.
# Usage: model/check.sh   (exits 77, skipped, where spin or a C compiler is missing)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
model=$here/lock_protocol.pml
storage=$here/../storage
status=0

# The steps are the model's inlines, and the look at a lock held, a macro.
mapfile -t steps < <(grep -oE '^(inline|#define) [A-Z][a-z]+[A-Za-z]*' "$model" | awk '{print $2}')
for step in "${steps[@]}"; do
  if ! grep -rqE "(^|[^A-Za-z0-9_])$step\(" "$storage" --include='*.cc' --include='*.h'; then
    echo "FAIL the model's step $step names no function of storage/"
    status=1
  fi
done
[ "${#steps[@]}" -gt 0 ] || { echo "FAIL no step found in $model"; exit 1; }

if ! command -v spin >/dev/null || ! command -v gcc >/dev/null; then
  if [ "${CSVDB_REQUIRE_BEDS:-}" = 1 ]; then
    echo "FAIL spin (Debian package spin) or gcc is missing, and CSVDB_REQUIRE_BEDS=1"
    exit 1
  fi
  echo "skipped: spin (Debian package spin) or gcc is missing"
  [ "$status" -eq 0 ] && exit 77
  exit "$status"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# check NAME EXPECT DEFINES...: verifies the model built with DEFINES in a folder of its own;
# EXPECT is "none" (no error) or the text of the assertion that must fail.
check() {
  local name=$1 expect=$2 folder=$work/$1
  shift 2
  mkdir "$folder"
  (
    cd "$folder"
    spin -a "$@" "$model" >spin.out 2>&1 || { cat spin.out; exit 1; }
    gcc -O2 -w -DSAFETY -DCOLLAPSE -DMEMLIM=8000 -o pan pan.c
    ./pan -m3000000 -w26 >pan.out 2>&1 || true
  ) || { echo "FAIL $name: the model does not build"; return 1; }
  local out=$folder/pan.out
  if [ "$expect" = none ]; then
    if ! grep -q 'errors: 0$' "$out" || grep -q 'Search not completed' "$out"; then
      echo "FAIL $name: $(grep -E 'assertion violated|errors:|invalid end|Search not' "$out" | head -3)"
      return 1
    fi
  elif ! grep -qF "assertion violated $expect" "$out"; then
    echo "FAIL $name: no counterexample ($(grep -E 'errors:' "$out"))"
    return 1
  fi
  echo "$name: $(grep -E 'states, stored' "$out" | awk '{print $1}') states, $(grep -oE 'elapsed time [0-9.e+]+' "$out")"
}

# Every interleaving of three processes of two statements each, with the faults one kind at a
# time, and with all of them together for one statement each; run side by side.
pids=()
check statements none -DKILLS=0 -DLOSSES=0 -DHAND=0 & pids+=($!)
check kills none -DKILLS=1 -DLOSSES=0 -DHAND=0 & pids+=($!)
check lost_locks none -DKILLS=0 -DLOSSES=1 -DHAND=0 & pids+=($!)
check other_program none -DKILLS=0 -DLOSSES=0 -DHAND=1 & pids+=($!)
check all_faults_one_statement_each none -DSTATEMENTS=1 & pids+=($!)
# Each planted fault, with every fault on, must give its counterexample.
check plant_1_drop_beside_holders 0 -DPLANT=1 & pids+=($!)
check plant_2_shared_lock_remade 0 -DPLANT=2 & pids+=($!)
check plant_3_second_name 'by_hand[d]' -DPLANT=3 & pids+=($!)
check plant_4_folder_claimed 'changed[me]' -DPLANT=4 & pids+=($!)
check plant_5_silent_stop ' !(changed[me])' -DPLANT=5 & pids+=($!)
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit "$status"
