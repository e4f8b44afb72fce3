#!/usr/bin/env bash
# scripts/install-deps run by a user who is not root and has no sudo: it names
# what is missing and says to run it as root, instead of failing on "sudo".
#   install_deps_test.sh <source folder>
set -euo pipefail
source_dir=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root to run the script as another user"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
# A search path with the tools the script uses, no sudo, and a dpkg-query that
# finds nothing installed.
mkdir "$work/bin"
for tool in bash env grep id; do ln -s "$(command -v $tool)" "$work/bin/$tool"; done
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg-query"
chmod 755 "$work/bin/dpkg-query"

status=0
setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH="$work/bin" \
  bash "$source_dir/scripts/install-deps" > "$work/out" 2> "$work/err" || status=$?
[ $status = 1 ] || { echo "FAIL: exit $status, not 1: $(cat "$work/err")"; exit 1; }
grep -q "^install-deps: these Debian packages are missing: build-essential cmake .*libavformat-dev" "$work/err" ||
  { echo "FAIL: the missing packages are not listed: $(cat "$work/err")"; exit 1; }
grep -q "^install-deps: run this script as root" "$work/err" || { echo "FAIL: no advice: $(cat "$work/err")"; exit 1; }
! grep -qi "sudo: command not found\|No such file" "$work/err" || { echo "FAIL: $(cat "$work/err")"; exit 1; }
echo ok
