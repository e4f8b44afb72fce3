#!/usr/bin/env bash
# The staged units under a real systemd user manager, in private mount and network
# namespaces: the socket starts the sandboxed service on the first connection, the
# service finds the voice in its voice root, speaks, and writes only its folders.
# With "app", the desktop app's `Quillen --setup` writes and starts the units instead.
#   user_unit_test.sh <build folder> [units|app]
# Skipped (77) where no user manager can be started (not root, no namespaces).
set -euo pipefail
build_dir=$1
mode=${2:-units}

if [ "${QUILLEN_IN_NAMESPACE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -m -n true 2>/dev/null; then
    echo "skipped: needs root and private namespaces to start a user manager"
    exit 77
  fi
  # Two root user managers at once disturb each other, also from two test runs of
  # different trees on one machine: take turns machine-wide, not just within ctest.
  exec 9> /run/lock/quillen-user-manager-test.lock
  flock 9
  exec unshare -m -n --propagation private env QUILLEN_IN_NAMESPACE=1 bash "$0" "$@"
fi

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
PATH=/usr/sbin:/sbin:$PATH ip link set lo up
# The user manager starts only on a machine booted with systemd; in this mount
# namespace alone, this one is said to be.
mount -t tmpfs tmpfs /run/systemd
mkdir -p /run/systemd/system
# Not under /tmp: the service's own /tmp is private, and a home there would vanish.
home=$(mktemp -d -p "$build_dir" user-unit-home.XXXXXX)
manager=
trap '[ -n "$manager" ] && kill $manager 2>/dev/null; rm -rf "$home"' EXIT
export HOME=$home XDG_RUNTIME_DIR=$home/runtime
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$HOME/.config/systemd/user" "$HOME/.local/share/Quillen/Voice"
[ "$mode" = app ] || cp "$build_dir"/stage/share/quillen/systemd/* "$HOME/.config/systemd/user/"
"$build_dir/tools/make-test-voice" "$HOME/.local/share/Quillen/Voice/voice" --size tiny --seed 1 > /dev/null

/lib/systemd/systemd --user > "$home/manager.log" 2>&1 &
manager=$!
for _ in $(seq 1 50); do systemctl --user is-system-running > /dev/null 2>&1 && break; sleep 0.1; done
systemctl --user is-system-running > /dev/null 2>&1 || skip "no user manager came up: $(tail -n 3 "$home/manager.log")"

if [ "$mode" = app ]; then
  "$build_dir/stage/bin/Quillen" --setup 2> "$home/app.log" || fail "Quillen --setup failed: $(cat "$home/app.log")"
  [ ! -s "$home/app.log" ] || fail "Quillen --setup complained: $(cat "$home/app.log")"
  [ "$(systemctl --user is-enabled dev.varlo.quillen.helper.socket)" = enabled ] || fail "the socket is not enabled"
else
  systemctl --user start dev.varlo.quillen.helper.socket || fail "the socket unit did not start"
fi
body=
for _ in $(seq 1 100); do
  body=$(curl -s -m 5 -H 'X-Quillen: 1' http://127.0.0.1:47213/health || true)
  case "$body" in *'"ready":true'*) break ;; esac
  systemctl --user is-failed -q dev.varlo.quillen.helper.service && break
  sleep 0.2
done
case "$body" in *'"ready":true'*) ;; *)
  fail "no ready service: ${body:-no answer}; $(systemctl --user status --no-pager dev.varlo.quillen.helper.service 2>&1 | grep -E 'Process|Main PID')" ;;
esac
code=$(curl -s -o "$home/said.wav" -w '%{http_code}' -H 'X-Quillen: 1' --data '{"text":"Hello there.","voice":"jon"}' \
  http://127.0.0.1:47213/speak)
[ "$code" = 200 ] && [ "$(head -c 4 "$home/said.wav")" = RIFF ] || fail "/speak answered $code"
curl -s -f -X PUT -H 'X-Quillen: 1' --data '{"entries":[{"written":"Quillen","say":"quill en"}]}' \
  http://127.0.0.1:47213/pronunciations > /dev/null || fail "the pronunciation list could not be stored"
[ -f "$HOME/.local/share/Quillen/user-pronunciations.json" ] || fail "no pronunciation list in the data folder"
[ -f "$HOME/.local/state/Quillen/helper.log" ] || fail "no helper.log in the state folder"

pid=$(systemctl --user show -p MainPID --value dev.varlo.quillen.helper.service)
grep -q "^NoNewPrivs:.*1" "/proc/$pid/status" || fail "the service may gain privileges"
grep -q "^Seccomp:.*2" "/proc/$pid/status" || fail "the service has no system call filter"
nsenter -t "$pid" -m sh -c "! touch /usr/quillen-test 2>/dev/null && ! touch '$HOME/quillen-test' 2>/dev/null" ||
  fail "the service can write outside its folders"
echo ok
