#!/usr/bin/env bash
# Checks the formatting of every C++ file and runs clang-tidy on the program's own code.
# Usage: tests/check_style.sh BUILD_DIR   (a build folder with compile_commands.json)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror
run-clang-tidy -quiet -p "$1" "$root/(shell|storage)/" >"$1/clang-tidy.log" 2>&1 || {
  grep -E 'error:|warning:' "$1/clang-tidy.log" >&2
  exit 1
}
echo "style checks passed"
