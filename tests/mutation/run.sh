#!/usr/bin/env bash
# Plants faults in the product code by rule and runs the tests on each (run.py says how).
# Usage: tests/mutation/run.sh [-j WORKERS] [--all | FILE...]   (--help for the rest)
set -u
exec python3 "$(dirname "${BASH_SOURCE[0]}")/run.py" "$@"
