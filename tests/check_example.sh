#!/usr/bin/env bash
# Runs an example script in a fresh folder and compares its output with the expected one.
# Usage: check_example.sh CSVDB SCRIPT EXPECTED
set -eu
binary=$(realpath "$1")
script=$(realpath "$2")
expected=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$binary" "$script" >actual
diff -u --label "$expected" --label "output of $script" "$expected" actual
