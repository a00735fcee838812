#!/usr/bin/env bash
# Runs one end-to-end case file on the csvdb binary and compares the whole session byte for byte.
#
# A case file reads like a terminal session:
#   # what the case shows                (comment lines)
#   $ csvdb script.sql                   (the commands, run by bash in a fresh start folder; the
#                                         status is the last one's)
#   === script.sql                       (input files, written into the start folder; "setup" is
#   ...                                   a bash snippet run there first instead, which skips
#                                         the case by exiting 77, having printed why)
#   === stdout / === stderr / === status / === files
# "files" lists what the start folder holds afterwards, input files left out: "dir/", "link ->
# target", or a file's path followed by its lines, each behind "| ". A text that does not end in
# a line feed is followed by the line "\ no newline at end of file". The folder ../outside holds
# a sentinel that no case may change; $PROJECT names the project's root.
#
# Usage: run_case.sh CSVDB CASE_FILE
# Exit status: 0 if the session is as the case file says, 1 if not, 77 if its setup skipped it.
# With CSVDB_UPDATE_CASES=1 in the environment, a case whose session differs is written again
# with the sections from "=== stdout" on as this run made them, for a change of output made on
# purpose; the diff is still shown, and read before committing the case. CASE_SECONDS in the
# environment bounds the commands' time, 30 seconds if unset.
set -u
if [ $# -ne 2 ]; then
  echo "Usage: $0 CSVDB CASE_FILE" >&2
  exit 2
fi
# The cases run in another folder, so a relative path would name nothing there.
binary=$(realpath -e "$1") || exit 2
case_file=$(realpath -e "$2") || exit 2
project=$(realpath "$(dirname "$case_file")/../..")
marker='\ no newline at end of file'

work=$(mktemp -d)
# A case that mounts something in its folder and then fails or times out must not leave it.
cleanup() {
  awk -v w="$work" '$2 ~ "^" w "/" { print $2 }' /proc/mounts | sort -r | xargs -r -n 1 umount -l
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/start" "$work/outside" "$work/in" "$work/bin"
echo sentinel >"$work/outside/sentinel"
ln -s "$binary" "$work/bin/csvdb"

# Splits the case into the command and its input sections, up to "=== stdout".
awk -v dir="$work" -v marker="$marker" '
  function flush(   i, last, file, format) {
    if (section == "") return
    file = dir "/in/" section
    printf "" > file
    last = n
    if (n > 0 && lines[n] == marker) last = n - 1
    for (i = 1; i <= last; i++) {
      format = (i < last || last == n) ? "%s\n" : "%s"
      printf format, lines[i] > file
    }
    close(file)
  }
  /^=== / { flush(); section = substr($0, 5); n = 0; if (section == "stdout") exit; next }
  section == "" && /^\$ / { print substr($0, 3) > (dir "/command"); next }
  section != "" { lines[++n] = $0 }
' "$case_file"

if [ ! -s "$work/command" ]; then
  echo "$case_file: no command line (\"\$ ...\") before the first section" >&2
  exit 2
fi

inputs=()
for input in "$work"/in/*; do
  [ -e "$input" ] || continue
  name=${input##*/}
  [ "$name" = setup ] && continue
  cp "$input" "$work/start/$name"
  inputs+=("$name")
done

snapshot() {
  (cd "$work/outside" && find . -printf '%p %y %s %l\n' | LC_ALL=C sort && find . -type f -exec md5sum {} + | LC_ALL=C sort)
}

# A setup that skips the case says on its standard output what this machine lacks.
if [ -f "$work/in/setup" ]; then
  said=$(cd "$work/start" && OUTSIDE="$work/outside" bash -e "$work/in/setup")
  setup_status=$?
  if [ "$setup_status" = 77 ]; then
    echo "skipped: ${said:-its setup cannot be made here, and says not why}" | paste -s -d ' '
    exit 77
  elif [ "$setup_status" != 0 ]; then
    printf '%s: setup failed\n%s\n' "$case_file" "$said" >&2
    exit 2
  fi
fi
before=$(snapshot)

# The bound only turns a hang into a failure; CASE_SECONDS raises it where every call is a round
# trip to another machine.
(cd "$work/start" && PATH="$work/bin:$PATH" OUTSIDE="$work/outside" PROJECT="$project" timeout "${CASE_SECONDS:-30}" bash -c "$(cat "$work/command")") \
  </dev/null >"$work/stdout" 2>"$work/stderr"
status=$?

# Prints a text file, each line behind `prefix`, marking a missing final line feed.
render() {
  [ -s "$1" ] || return 0
  sed "s/^/$2/" "$1"
  if [ "$(tail -c 1 "$1" | od -An -tx1 | tr -d ' \n')" != 0a ]; then
    printf '\n%s\n' "$marker"
  fi
}

is_input() {
  local name
  for name in "${inputs[@]+"${inputs[@]}"}"; do [ "$name" = "$1" ] && return 0; done
  return 1
}

dump_files() (
  cd "$work/start" || exit
  find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r path; do
    path=${path#./}
    is_input "${path%%/*}" && continue
    if [ -L "$path" ]; then
      echo "$path -> $(readlink "$path")"
    elif [ -d "$path" ]; then
      echo "$path/"
    else
      echo "$path"
      render "$path" '| '
    fi
  done
)

{
  sed '/^=== stdout$/,$d' "$case_file"
  echo '=== stdout'
  render "$work/stdout" ''
  echo '=== stderr'
  render "$work/stderr" ''
  echo '=== status'
  echo "$status"
  echo '=== files'
  dump_files
} >"$work/actual"

failed=0
if ! diff -u --label "$case_file (expected)" --label "$case_file (actual)" "$case_file" "$work/actual"; then
  failed=1
  if [ "${CSVDB_UPDATE_CASES:-}" = 1 ]; then
    cp "$work/actual" "$case_file"
    echo "$case_file: written again from this run"
  fi
fi
if [ "$before" != "$(snapshot)" ]; then
  echo "$case_file: csvdb changed the folder outside the start folder" >&2
  failed=1
fi
exit "$failed"
