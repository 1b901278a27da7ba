#!/usr/bin/env bash
# bench/soak.sh, run short, against a gateway stopped with SIGSTOP once it is up: the run ends by
# itself within its bounds, with a failing verdict that says the gateway had to be killed, and
# leaves no program behind.
#
#   tests/scripts/test_soak_stalled_gateway.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
# shellcheck source=scripts/ports.sh
source "$source_dir/scripts/ports.sh"

fail() { printf 'test_soak_stalled_gateway: FAILED: %s\n' "$*" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zem-test-soak.XXXXXX")
out=$tmp/soak.out
soak=
gateway=
cleanup() {
  local status=$?
  # A soak that overran is told to stop (its own exit stops what it started); the stopped gateway
  # goes in any case.
  if [ -n "$soak" ]; then stop_process "$soak" 30 || true; fi
  if [ -n "$gateway" ]; then kill -KILL "$gateway" 2>/dev/null || true; fi
  if [ "$status" -ne 0 ] && [ -s "$out" ]; then
    echo "--- soak output" >&2
    cat "$out" >&2
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

grace=5
TMPDIR=$tmp bash "$source_dir/bench/soak.sh" --build-dir "$build_dir" --seconds 2 --window 1 --fault-every 0 \
  --ws-processes 1 --ws-clients 1 --fix-sessions 1 --binary-logging off --drain 1 --grace "$grace" \
  >"$out" 2>&1 &
soak=$!

# The start line names the gateway's pid.
deadline=$((SECONDS + 60))
until gateway=$(sed -n 's/^soak: .*; gateway pid \([0-9][0-9]*\)$/\1/p' "$out") && [ -n "$gateway" ]; do
  kill -0 "$soak" 2>/dev/null || fail "the soak ended before the gateway was up"
  [ "$SECONDS" -lt "$deadline" ] || fail "no gateway within 60 s"
  sleep 0.1
done
kill -STOP "$gateway"

# Run 2 s, drain 1 s, then at most the grace time for each of: the load tools' end, their stop,
# the gateway's stop, the simulator's quit and its stop.
bound=$((2 + 1 + 5 * grace + 15))
if ! await_process "$soak" "$bound"; then
  fail "the soak was still running $bound s after the gateway was stopped"
fi
soak_status=$process_status
soak=
[ "$soak_status" -eq 1 ] || fail "soak ended with status $soak_status, expected 1"
grep -q '^soak: FAILED:.* the gateway still there '"$grace"' s after SIGTERM: killed;' "$out" ||
  fail "the verdict does not say that the gateway was killed"
if kill -0 "$gateway" 2>/dev/null; then fail "the gateway $gateway is still there"; fi
gateway=
echo "test_soak_stalled_gateway: passed"
