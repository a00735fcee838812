#!/usr/bin/env bash
# Checks what csvdb ships: the manual renders without warnings, `cmake --install` lays out the
# files, and the Debian package installs a binary that runs the tour as expected, depends on the
# libraries it needs and passes lintian with every tag shown.
# Usage: packaging/check.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

groff -man -ww -z "$root/doc/csvdb.1"

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in bin/csvdb share/man/man1/csvdb.1.gz share/doc/csvdb/README.md \
            share/doc/csvdb/examples/tour.sql share/doc/csvdb/examples/tour.expected; do
  [ -e "$work/prefix/$file" ] || { echo "cmake --install did not install $file" >&2; exit 1; }
done

(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/csvdb_*.deb)
dpkg-deb -x "$deb" "$work/unpacked"
bash "$root/tests/check_example.sh" "$work/unpacked/usr/bin/csvdb" \
  "$work/unpacked/usr/share/doc/csvdb/examples/tour.sql" "$root/examples/tour.expected"
depends=$(dpkg-deb -f "$deb" Depends)
if [ -z "$depends" ]; then
  echo "package $(basename "$deb") has no Depends: dpkg-shlibdeps (Debian package dpkg-dev) is missing" >&2
  exit 1
fi
echo "package $(basename "$deb"): Depends: $depends"
# Every tag counts, down to the informational and pedantic ones; the package's overrides say why
# a tag does not apply.
lintian -I --pedantic --fail-on error,warning,info,pedantic "$deb"
echo "packaging checks passed"
