#!/usr/bin/env bash
# scripts/run as a newcomer meets it, on the tree already built:
#   run_test.sh <source folder> <build folder> bad-voice|port-taken|demo
# The cases that need port 47213 run in a private network namespace, so they
# never meet another service on this machine; they are skipped (77) without one.
set -euo pipefail
source_dir=$1
build_dir=$2
case=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A build folder of our own, so the demo voice, demo.wav and the log land here.
mkdir -p "$work/build" "$work/home"
ln -s "$build_dir/stage" "$work/build/stage"
ln -s "$build_dir/tools" "$work/build/tools"
run=("$source_dir/scripts/run" --no-build --build-dir "$work/build")
clean_env=(env -i PATH=/usr/bin:/bin HOME="$work/home" TZ=UTC)

fail() { echo "FAIL: $*" >&2; exit 1; }

in_private_network() {
  if ! unshare -n true 2>/dev/null; then
    echo "skipped: no private network namespace here (unshare -n needs root or user namespaces)"
    exit 77
  fi
  unshare -n bash -c 'PATH=/usr/sbin:/sbin:$PATH ip link set lo up && exec "$@"' bash "$@"
}

case $case in
  bad-voice)
    mkdir -p "$work/empty"
    for voice in "$work/missing" "$work/empty"; do
      status=0
      "${clean_env[@]}" QUILLEN_VOICE="$voice" "${run[@]}" > "$work/out" 2> "$work/err" || status=$?
      [ $status = 1 ] || fail "QUILLEN_VOICE=$voice: exit $status, not 1"
      grep -q "^run: QUILLEN_VOICE is $voice, which" "$work/err" || fail "no message about $voice: $(cat "$work/err")"
      ! grep -q "demo voice" "$work/out" || fail "QUILLEN_VOICE=$voice was replaced by the demo voice"
    done
    [ ! -e "$work/build/demo-voice" ] || fail "a demo voice was made"
    ;;

  port-taken)
    if [ "${QUILLEN_IN_NAMESPACE:-}" != 1 ]; then
      in_private_network "${clean_env[@]}" QUILLEN_IN_NAMESPACE=1 bash "$0" "$@"
      exit $?
    fi
    python3 "$source_dir/scripts/tests/fake_service.py" 47213 &
    other=$!
    trap 'kill $other 2>/dev/null; rm -rf "$work"' EXIT
    for _ in $(seq 1 100); do curl -s -o /dev/null http://127.0.0.1:47213/health && break; sleep 0.1; done
    status=0
    "${run[@]}" > "$work/out" 2> "$work/err" || status=$?
    [ $status = 1 ] || fail "exit $status, not 1; stdout: $(cat "$work/out")"
    grep -q "can't listen on 127.0.0.1:47213: " "$work/err" || fail "the listen error is not shown: $(cat "$work/err")"
    [ ! -e "$work/build/demo.wav" ] || fail "demo.wav was written from the other program's reply"
    ! grep -q "^run: wrote\|keeps serving" "$work/out" || fail "success lines printed: $(cat "$work/out")"
    ;;

  demo)
    if [ "${QUILLEN_IN_NAMESPACE:-}" != 1 ]; then
      in_private_network "${clean_env[@]}" QUILLEN_IN_NAMESPACE=1 bash "$0" "$@"
      exit $?
    fi
    "${run[@]}" > "$work/out" 2> "$work/err" &
    script=$!
    for _ in $(seq 1 1200); do
      grep -q "keeps serving" "$work/out" && break
      kill -0 $script 2>/dev/null || break
      sleep 0.1
    done
    kill -TERM $script 2>/dev/null || true
    status=0
    wait $script || status=$?
    grep -q "keeps serving http://127.0.0.1:47213" "$work/out" || fail "no success line (exit $status): $(cat "$work/out" "$work/err")"
    [ "$(head -c 4 "$work/build/demo.wav")" = RIFF ] || fail "demo.wav is not a WAV file"
    grep -q "^ *[0-9.]* s - *[0-9.]* s  Hello$" "$work/out" || fail "no word times: $(cat "$work/out")"
    ;;

  *) fail "unknown case $case" ;;
esac
echo "ok: $case"
