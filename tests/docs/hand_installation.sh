#!/usr/bin/env bash
# Follows the hand installation of config/README.md as written: the command blocks marked
# "<!-- step: NAME -->" run one after the other in one shell, from a copy of the repository's
# config/ and scripts/ whose build/bin is this build's. The sample ports are replaced by free ones
# in the copy's files and in the commands alike. The build step is not run again: its targets
# must be this build's programs. Then checks that the workstation traded and stayed signed on,
# that the FIX client traded, that the console showed the workstation, that the gateway, the
# simulators and the agent ended as the text says, and that the agent uploaded its three reports.
# Then the first steps again on a copy whose gateway cannot start: its wait gives up at once and
# the block shows the gateway's "cannot start" line. Last, that a save in the console's
# configuration menu leaves the sample's ports where they are. Another gateway of the sample's
# name running elsewhere on the machine is named in the output; no check depends on it.
#   hand_installation.sh SOURCE_ROOT BUILD_DIR
set -euo pipefail

root=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
walkthrough_limit_s=300
# A guard only: the first steps with a gateway that cannot start end within seconds.
failed_start_limit_s=120

fail() { printf 'hand_installation: FAILED: %s\n' "$*" >&2; exit 1; }
say() { printf 'hand_installation: %s\n' "$*"; }

# shellcheck source=scripts/ports.sh
source "$root/scripts/ports.sh"

# The processes that the console counts as the gateway NAME, "pid PID (PROGRAM)" a line: those
# whose program's file name is NAME, whatever its case.
gateways_named() {
  { find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/exe' -printf '%h %l\n' 2>/dev/null || true; } |
    awk -v name="$1" '{ program = substr($0, index($0, " ") + 1); file = program; sub(/.*\//, "", file) }
      index(program, "/") && tolower(file) == tolower(name) { printf "pid %s (%s)\n", substr($1, 7), program }'
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zem-hand.XXXXXX")
group=""
on_exit() {
  local status=$?
  # What the walk-through left running: its shell's process group.
  if [ -n "$group" ]; then kill -TERM -- "-$group" 2>/dev/null || true; fi
  if [ "$status" -ne 0 ]; then
    for f in "$work/walkthrough.out" "$work/build/demo/ws1001.out" "$work/build/demo/exchange_sim.out" \
      "$work/build/demo/fo/zem.out" "$work/zem_text_log_default.txt" "$work/build/demo/quelm_sim.out" \
      "$work/build/demo/agent/zem_agent.out" "$work/zem_agent_text_log_default.txt"; do
      if [ -s "$f" ]; then
        printf -- '--- %s (last lines)\n' "${f#"$work"/}" >&2
        tail -n 30 "$f" >&2
      fi
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap on_exit EXIT

cp -r "$root/config" "$root/scripts" "$work/"
mkdir -p "$work/build"
ln -s "$build/bin" "$work/build/bin"

# The marked blocks, in order: NAME, then the block's lines, then a line "%%".
steps_text=$(awk '
  /^<!-- step: [a-z-]+ -->$/ { name = $3; next }
  name != "" && /^```sh$/ { print name; inside = 1; next }
  inside && /^```$/ { print "%%"; inside = 0; name = ""; next }
  inside { print }
' "$work/config/README.md")
names=$(awk 'BEGIN { expect = 1 } expect { print; expect = 0; next } /^%%$/ { expect = 1 }' <<<"$steps_text")
say "steps: $(tr '\n' ' ' <<<"$names")"
for wanted in build directories exchange gateway workstation fix console stop quelm agent; do
  grep -qx "$wanted" <<<"$names" || fail "config/README.md has no step \"$wanted\""
done
block() { awk -v step="$1" 'BEGIN { expect = 1 } expect { on = $0 == step; expect = 0; next }
                               /^%%$/ { expect = 1; next } on { print }' <<<"$steps_text"; }

# The build step: every program it builds is this build's.
targets=$(block build | sed -n 's/.*--target //p' | tr ' ' '\n' | grep -v '^$' || true)
[ -n "$targets" ] || fail "the build step names no --target"
for target in $targets; do
  [ -x "$build/bin/$target" ] || fail "the build step's target $target is not in $build/bin"
done

# The sample ports of the walk-through, each replaced by a free one.
sample_port() { sed -n "s/^$2=\\([0-9][0-9]*\\)\$/\\1/p" "$work/config/$1" | head -n 1; }
ports=()
for entry in zem_fo.cfg:PORT_NUMBER zem_fo.cfg:INTERFACE_INTERACTIVE_PORT_NUMBER \
  zem_fo.cfg:INTERFACE_REALTIME_PORT_NUMBER zem_fo.cfg:PRIMARY_GATEWAY_ROUTER_PORT_NO \
  zem_fo.cfg:HOST_PORT_NUMBER zem_agent.cfg:HOST_PORT_NUMBER zem_fo_fix.cfg:SocketAcceptPort; do
  port=$(sample_port "${entry%%:*}" "${entry#*:}")
  [ -n "$port" ] || fail "no ${entry#*:} in config/${entry%%:*}"
  ports+=("$port")
done
substitution=()
for port in $(printf '%s\n' "${ports[@]}" | sort -u); do
  free=$(free_port) || fail "no free port"
  substitution+=(-e "s/(^|[^0-9])$port([^0-9]|\$)/\\1$free\\2/g")
  say "sample port $port -> $free"
done
sed -E -i "${substitution[@]}" "$work"/config/*.cfg

# walk DIR LIMIT STEP...: the steps, in DIR, in a process group of their own (so that whatever
# they leave running can be stopped), for at most LIMIT seconds; their output in
# DIR/walkthrough.out. Sets walk_status (124 when the time was up).
walk() {
  local dir=$1 limit=$2 name
  shift 2
  {
    echo 'cd "$(dirname "$0")"'
    for name in "$@"; do
      echo "echo '=== step: $name'"
      block "$name" | sed -E "${substitution[@]}"
    done
  } >"$dir/walkthrough.sh"
  walk_status=0
  setsid bash -c 'exec timeout --kill-after=10 "$0" bash "$1"' "$limit" "$dir/walkthrough.sh" \
    </dev/null >"$dir/walkthrough.out" 2>&1 &
  group=$!
  wait "$group" || walk_status=$?
  kill -TERM -- "-$group" 2>/dev/null || true
  group=""
}

others=$(gateways_named zem_ip_fo_12345 | paste -sd ' ' -)
[ -z "$others" ] || say "another gateway named zem_ip_fo_12345 runs on this machine: $others;" \
  "the console's status counts it as the sample's too"
say "running the walk-through (at most $walkthrough_limit_s s)"
mapfile -t steps < <(grep -vx build <<<"$names")
walk "$work" "$walkthrough_limit_s" "${steps[@]}"
cat "$work/walkthrough.out"
[ "$walk_status" -ne 124 ] || fail "the walk-through did not end within $walkthrough_limit_s s"

demo="$work/build/demo"
out="$work/walkthrough.out"
check() { grep -qE -- "$1" "$2" || fail "$3"; }
# A wait's command says nothing while it waits (a file not there yet included).
! grep -E '^(grep|sed|cat): ' "$out" || fail "a command of the walk-through printed an error"
check '^user 1001 <- seq [0-9]+ .*ORDER_CONFIRMATION_OUT' "$demo/ws1001.out" \
  "the workstation's orders were not confirmed"
check '^user 1001 <- seq [0-9]+ .*TRADE_CONFIRMATION' "$demo/ws1001.out" "the workstation saw no trade"
check '^user 1001 wait ' "$demo/ws1001.out" "the workstation did not reach its wait, signed on"
check '^OK: 0 failure\(s\)$' "$out" "the FIX client did not log on, trade and log off"
check '^FIX client exit status 0$' "$out" "not every step of the FIX client was answered"
[ "$(stat -c %a "$demo/agent/zem_agent.cfg")" = 600 ] || fail "the agent's configuration is not installed 0600"
check '^[[:space:]]*FO\.+Running\.+[0-9]+' "$out" "the console did not show the FO gateway running with its version"
check '^[0-9]+\. 1001\.+Logged on\.$' "$out" "the console did not show workstation 1001 signed on"
check 'ZEM successfully logged on to the trading host' "$out" "the console did not show the gateway's logon event"
check 'VESK\.+2\.0\.0\.10' "$out" "the console's version details do not show the registry's [VERSION] row"
check '^gateway exit status 19$' "$out" "the gateway did not end with status 19 on SIGTERM"
check '^exchange simulator exit status 0$' "$out" "the exchange simulator saw damaged or out-of-sequence frames"
check '^QUELM simulator exit status 0$' "$out" "the QUELM simulator did not get the three reports"
check '^agent exit status 0$' "$out" "the agent did not end with status 0 on SIGTERM"
answers=$(grep -cE '^answer [0-9]+ error 0 ' "$demo/quelm_sim.out" || true)
[ "$answers" -eq 3 ] || fail "the QUELM simulator got $answers answers without error, not 3"
uploads=$(find "$demo/uploads" -type f | wc -l)
[ "$uploads" -eq 3 ] || fail "$uploads uploads in build/demo/uploads, not 3"
say "OK: the workstation and the FIX client traded, the console showed the workstation, the agent uploaded 3 reports"

# The first steps on a copy whose gateway cannot start (its market configuration file missing):
# the gateway's wait gives up as the gateway ends, and the block shows why.
failing="$work/failing"
mkdir -p "$failing/build"
cp -r "$work/config" "$work/scripts" "$failing/"
ln -s "$build/bin" "$failing/build/bin"
sed -i 's|^MKTCONFIG_FILE_PATH=.*|MKTCONFIG_FILE_PATH=./config/no_such_market_configuration.dat|' "$failing/config/zem_fo.cfg"
say "running the first steps with a gateway that cannot start (at most $failed_start_limit_s s)"
walk "$failing" "$failed_start_limit_s" directories exchange gateway stop
cat "$failing/walkthrough.out"
[ "$walk_status" -ne 124 ] || fail "the wait for a gateway that cannot start did not end within $failed_start_limit_s s"
check '^gateway: the process ended \(pid [0-9]+\)$' "$failing/walkthrough.out" \
  "the wait for the gateway did not say that it ended"
check '^ZEM cannot start: .*no_such_market_configuration\.dat' \
  "$failing/walkthrough.out" "the gateway step did not show the gateway's \"cannot start\" line"
check '^gateway exit status 19$' "$failing/walkthrough.out" "the gateway that cannot start did not end with 19"
say "OK: the wait for a gateway that cannot start ended with it, and the step showed why"

# A save in the console's FO configuration menu (connection type to VSAT, save and exit) on a
# fresh copy of the sample: the ports it derives from PORT_NUMBER are the sample's own. The console
# counts any process of the machine whose program is named zem_ip_fo_<broker id> as the FO
# gateway (another sample installation's too), and a save with the gateway running asks first to
# stop it: the copy's registry goes under a broker id whose gateway nothing on this machine runs.
fresh="$work/fresh"
mkdir -p "$fresh/build/demo/vesk/logs"
cp -r "$root/config" "$fresh/"
for attempt in 0 1 2 3 4 5 6 7 8 9; do
  broker=$(printf 'H%04d' $(( ($$ + attempt) % 10000 )))
  [ -n "$(gateways_named "zem_ip_fo_$broker")" ] || break
done
[ -z "$(gateways_named "zem_ip_fo_$broker")" ] || fail "gateways run under every broker id tried, the last: $broker"
mv "$fresh/config/registry/12345" "$fresh/config/registry/$broker"
ports_of() { grep -E '^(PORT_NUMBER|INTERFACE_INTERACTIVE_PORT_NUMBER|INTERFACE_REALTIME_PORT_NUMBER)=' "$1"; }
before=$(ports_of "$fresh/config/zem_fo.cfg")
# The test hook keeps the save's start request away from any monitoring service of this machine.
monitoring_port=$(free_port) || fail "no free port"
(cd "$fresh" && printf '1\n2\n7\n1\n11\n0\n0\n' | ZEM_REGISTRY_DIR="$fresh/config/registry" \
  VESK_TEST_MONITORING_PORT="$monitoring_port" timeout 60 "$build/bin/vesk" -b "$broker") >"$work/save.out" 2>&1 ||
  fail "vesk ended with status $? on the save: $(tail -n 5 "$work/save.out")"
if grep -q 'ZEM will stop to take changes into effect' "$work/save.out"; then
  running=$(gateways_named "zem_ip_fo_$broker" | paste -sd ' ' -)
  fail "the console found a gateway zem_ip_fo_$broker running and asked to stop it, so did not save;" \
    "running now: ${running:-none}"
fi
grep -q '^CONNECTION_TYPE=1$' "$fresh/config/zem_fo.cfg" ||
  fail "the console's save did not reach zem_fo.cfg: $(tail -n 12 "$work/save.out")"
after=$(ports_of "$fresh/config/zem_fo.cfg")
[ "$before" = "$after" ] ||
  fail "the console's save moved the ports: $(tr '\n' ' ' <<<"$before") -> $(tr '\n' ' ' <<<"$after")"
say "OK: a save in the console keeps the sample's ports: $(tr '\n' ' ' <<<"$after")"
