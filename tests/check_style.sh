#!/usr/bin/env bash
# Checks the formatting of every C++ file, that every script the docs may run directly is
# executable, and runs clang-tidy on the program's own code.
# Usage: tests/check_style.sh BUILD_DIR   (a build folder with compile_commands.json)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror
# A file that starts with #! is a script, and a clone takes its mode from git's index alone.
not_executable=()
while read -r mode _ _ path; do
  [ "$mode" = 100644 ] && [ "$(head -c 2 -- "$path" | tr -d '\0')" = '#!' ] &&
    not_executable+=("$path")
done < <(git ls-files -s)
if [ ${#not_executable[@]} -gt 0 ]; then
  echo "not executable in git (git update-index --chmod=+x): ${not_executable[*]}" >&2
  exit 1
fi
run-clang-tidy -quiet -p "$1" "$root/(shell|storage)/" >"$1/clang-tidy.log" 2>&1 || {
  grep -E 'error:|warning:' "$1/clang-tidy.log" >&2
  exit 1
}
echo "style checks passed"
