#!/usr/bin/env bash
# `cmake --install` under a prefix chosen at install time (holding a space):
# every file that names a program names it under that prefix, systemd accepts
# the units as user units, and the manual pages render.
#   install_test.sh <build folder>
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/the prefix"
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build_dir" --prefix "$prefix" > "$work/install.log" || fail "install failed: $(cat "$work/install.log")"

service="$prefix/share/quillen/systemd/dev.varlo.quillen.helper.service"
grep -qxF "ExecStart=\"$prefix/libexec/quillen/quillen-voice\"" "$service" ||
  fail "the service unit does not run the installed program: $(grep ExecStart "$service")"
[ -x "$prefix/libexec/quillen/quillen-voice" ] || fail "quillen-voice is not installed"
for browser in chromium firefox; do
  manifest="$prefix/share/quillen/native-messaging/$browser/dev.varlo.quillen.extension.json"
  python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["path"] != sys.argv[2])' \
    "$manifest" "$prefix/libexec/quillen/hollin-extension" || fail "$browser manifest names another program"
done

# The user units as a user manager reads them; man: links resolved in the prefix.
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" MANPATH="$prefix/share/man" \
  systemd-analyze verify --user "$service" "$prefix/share/quillen/systemd/dev.varlo.quillen.helper.socket" \
  > "$work/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify.log")"
[ ! -s "$work/verify.log" ] || fail "systemd-analyze verify warns: $(cat "$work/verify.log")"

for page in voxsay quillen-say quillen-voice; do
  file="$prefix/share/man/man1/$page.1"
  MANPAGER=cat MANWIDTH=80 man -l "$file" > "$work/$page.txt" 2> "$work/$page.err" || fail "man -l $page: $(cat "$work/$page.err")"
  [ ! -s "$work/$page.err" ] || fail "man -l $page warns: $(cat "$work/$page.err")"
  grep -q "^NAME" "$work/$page.txt" || fail "$page renders without a NAME section"
  mandoc -Tlint -Wwarning "$file" || fail "mandoc finds faults in $page"
done
echo ok
