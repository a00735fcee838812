#!/usr/bin/env bash
# csvdb's memory does not grow with a table file: under an address-space limit of 64 MiB a
# 300 MB table is selected, altered and selected again, every row after line 2 is carried over
# byte for byte, and the next line runs. Only lines 1 and 2 are held whole, so a line 1 or 2
# larger than the limit ends csvdb with "Error: out of memory" and status 1, leaving the table as
# it was and running no later line, while a line 3 as large is carried over as any row.
# Usage: big_tables.sh CSVDB
# Exit status: 0 if all held, 1 if not, 77 if the address space cannot be limited here or the
# temporary folder has no room for the tables.
set -u
if [ $# -ne 1 ]; then
  echo "Usage: $0 CSVDB" >&2
  exit 2
fi
binary=$(realpath "$1")
limit_kib=65536
rows=16000000  # of 19 bytes: 304 MB, over four times the limit
row='12345,a filler row'

if ! (ulimit -v "$limit_kib") 2>/dev/null; then
  echo "skipped: ulimit -v $limit_kib cannot be set here"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$work" || exit 2
# The table and its scratch copy exist at once.
needed_kib=700000
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$needed_kib" ]; then
  echo "skipped: $work has $free_kib KiB free, the tables need $needed_kib"
  exit 77
fi

failed=0

# Shows how `actual` differs from `expected`, both texts, under the label `what`.
compare() {
  local what=$1 expected=$2 actual=$3
  [ "$expected" = "$actual" ] && return 0
  diff -u --label "$what (expected)" --label "$what (actual)" <(printf '%s\n' "$expected") \
    <(printf '%s\n' "$actual")
  failed=1
}

# Runs csvdb on the script $1 under the limit; sets out, err and status.
run_limited() {
  (ulimit -v "$limit_kib" && exec "$binary" "$1") >out 2>err
  status=$?
  out=$(cat out)
  err=$(cat err)
  rm out err
}

# Lists the scratch files left in the folder, or with -delete removes them.
scratch_files() { find . -maxdepth 1 \( -name '.*.csv.*' -o -name '.csvdb.*' \) "$@"; }

{
  printf 'a,b\nint,text\n'
  yes "$row" | head -n "$rows"
} >t.csv
printf '%s\n' 'SELECT * FROM t;' 'ALTER TABLE t ADD c int;' 'SELECT * FROM t;' \
  'CREATE DATABASE after;' >big.sql
run_limited big.sql
compare "big table: stdout" "a int | b text
Table t modified.
a int | b text | c int
Database after created.
All Done." "$out"
compare "big table: stderr" "" "$err"
compare "big table: status" 0 "$status"
compare "big table: lines 1 and 2" "a,b,c
int,text,int" "$(head -n 2 t.csv)"
if ! cmp <(tail -n +3 t.csv) <(yes "$row" | head -n "$rows"); then
  echo "big table: the rows after line 2 were not carried over byte for byte"
  failed=1
fi
compare "big table: scratch files left" "" "$(scratch_files)"
rm -rf t.csv big.sql after
scratch_files -delete

# A line of 100 MB, over the limit, as line 1 or line 2; each statement that must read it alone.
huge_line() { head -c 100000000 /dev/zero | tr '\0' "$1"; }
{
  huge_line n
  printf '\nint\n'
} >names.csv
{
  printf 'a\n'
  huge_line i
  printf '\n'
} >types.csv
md5sum names.csv types.csv >tables.md5
for table in names types; do
  for statement in "SELECT * FROM $table;" "ALTER TABLE $table ADD c int;"; do
    printf '%s\n' 'CREATE DATABASE before;' "$statement" 'CREATE DATABASE after;' >huge.sql
    run_limited huge.sql
    compare "$statement: stdout" "Database before created." "$out"
    compare "$statement: stderr" "Error: out of memory" "$err"
    compare "$statement: status" 1 "$status"
    compare "$statement: folders" "before" "$(find . -mindepth 1 -type d -printf '%f\n')"
    compare "$statement: scratch files left" "" "$(scratch_files)"
    rm -rf before after huge.sql
    scratch_files -delete
  done
done
md5sum --check --quiet tables.md5 || failed=1
rm -f names.csv types.csv tables.md5

# A line of 100 MB after line 2 is a row like any other, never held whole: SELECT reads no
# further than line 2, and ALTER carries it over block by block.
{
  printf 'a\nint\n'
  huge_line r
  printf '\n'
} >rows.csv
printf '%s\n' 'SELECT * FROM rows;' 'ALTER TABLE rows ADD c int;' >rows.sql
run_limited rows.sql
compare "a huge row: stdout" "a int
Table rows modified.
All Done." "$out"
compare "a huge row: stderr" "" "$err"
compare "a huge row: status" 0 "$status"
if ! cmp <(tail -n +3 rows.csv) <(huge_line r; printf '\n'); then
  echo "a huge row: the row after line 2 was not carried over byte for byte"
  failed=1
fi
exit "$failed"
