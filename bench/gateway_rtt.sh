#!/usr/bin/env bash
# Round trip of order requests (a) straight to the simulated exchange's passthrough form and
# (b) through the gateway to the simulated trading host, with the same workloads:
#   paced:  1 client sending at a fixed rate (default 1000/s)
#   closed: 10 clients, closed loop (one outstanding request each)
# Prints p50, p99, p99.9 and max round trip, sustained answers per second and losses for each,
# then the ratio (b)/(a). Host rate control is set far above the offered load.
#
#   bench/gateway_rtt.sh [--build-dir DIR] [--paced-messages N] [--rate R] [--closed-messages N]
#                        [--binary-logging on|off]
# KEEP_WORK=1 keeps the working directory (configuration, logs, raw reports) for a look afterwards.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build"
paced_messages=10000
rate=1000
closed_clients=10
closed_messages=2000
flow_control=10
base_rate=32000
binary_logging=TRUE

usage() {
  cat <<'EOF'
usage: bench/gateway_rtt.sh [options]
  --build-dir DIR        build directory with bin/zem, bin/exchange_sim, bin/tws_client (default: build)
  --paced-messages N     requests of the paced client (default 10000)
  --rate R               requests per second of the paced client (default 1000)
  --closed-messages N    requests per client of the closed loop (default 2000)
  --binary-logging on|off  the gateway's binary request and response logs (default on)
EOF
}

number() { [[ $2 =~ ^[0-9]+$ ]] || { echo "gateway_rtt: $1 needs a number" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || { usage >&2; exit 2; }; build_dir=$2; shift ;;
    --paced-messages) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; paced_messages=$2; shift ;;
    --rate) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; rate=$2; shift ;;
    --closed-messages) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; closed_messages=$2; shift ;;
    --binary-logging)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      case "$2" in
        on) binary_logging=TRUE ;;
        off) binary_logging=FALSE ;;
        *) echo "gateway_rtt: --binary-logging takes on or off" >&2; exit 2 ;;
      esac
      shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "gateway_rtt: unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

fail() { printf 'gateway_rtt: FAILED: %s\n' "$*" >&2; exit 1; }
[ -d "$build_dir" ] || fail "no build directory $build_dir"
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/bin"
for program in zem exchange_sim tws_client; do
  [ -x "$bin/$program" ] || fail "$bin/$program is not built"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zem-rtt.XXXXXX")
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
on_exit() {
  local status=$?
  stop_all
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "gateway_rtt: kept $work" >&2; else rm -rf "$work"; fi
  exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port="$hex" 'FNR > 1 { n = split($2, a, ":"); if (a[n] == port && $4 == "0A") found = 1 }
                      END { exit found ? 0 : 1 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
port_unused() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port="$hex" 'FNR > 1 { n = split($2, a, ":"); if (a[n] == port) found = 1 }
                      END { exit found ? 1 : 0 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
taken_ports=" "
free_port() {
  local p i
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + RANDOM % 12000))
    case "$taken_ports" in *" $p "*) continue ;; esac
    if port_unused "$p"; then
      taken_ports+="$p "
      printf '%s\n' "$p"
      return 0
    fi
  done
  return 1
}
wait_until() {
  local limit=$1 what=$2 pid=$3
  shift 3
  local deadline=$((SECONDS + limit))
  until "$@"; do
    kill -0 "$pid" 2>/dev/null || fail "$what: the process ended"
    [ "$SECONDS" -lt "$deadline" ] || fail "$what: no result within ${limit} s"
    sleep 0.05
  done
}

# start_sim NAME OPTIONS...: starts the simulator, sets sim_port.
start_sim() {
  local name=$1
  shift
  "$bin/exchange_sim" --market FO --port 0 --port-file "$work/$name.port" --max-users 64 "$@" \
    </dev/null >"$work/$name.out" 2>&1 &
  pids+=("$!")
  wait_until 20 "$name start" "$!" test -s "$work/$name.port"
  sim_port=$(head -n 1 "$work/$name.port")
}

# start_zem SIM_PORT: the gateway on the sample FO configuration against the simulator; sets zem_port.
start_zem() {
  local sim=$1
  zem_port=$(free_port) || fail "no free port"
  local interactive realtime
  interactive=$(free_port) || fail "no free port"
  realtime=$(free_port) || fail "no free port"
  mkdir -p "$work/zem/logs"
  cp "$root/config/mktconfig_fo.dat" "$work/zem/mktconfig.dat"
  awk -v dir="$work/zem" -v client="$zem_port" -v interactive="$interactive" -v realtime="$realtime" \
      -v sim="$sim" -v flow="$flow_control" -v binary="$binary_logging" '
    BEGIN {
      v["LOG_FILE_PATH"] = dir "/logs"; v["MKTCONFIG_FILE_PATH"] = dir "/mktconfig.dat"
      v["VESK_EVENT_LOG_FILE"] = dir "/vesk_events.dat"
      v["PORT_NUMBER"] = client; v["INTERFACE_INTERACTIVE_PORT_NUMBER"] = interactive
      v["INTERFACE_REALTIME_PORT_NUMBER"] = realtime
      v["HOST_MACHINE_IP"] = "127.0.0.1"; v["HOST_PORT_NUMBER"] = sim
      v["PRIMARY_GATEWAY_ROUTER_IP"] = "127.0.0.1"; v["PRIMARY_GATEWAY_ROUTER_PORT_NO"] = sim
      v["FLOW_CONTROL_COUNT"] = flow
      v["SYSTEM_BINARY_LOGGING_ENABLED"] = binary
    }
    { key = $0; sub(/=.*/, "", key); if (key in v) { print key "=" v[key]; done[key] = 1 } else print }
    END { for (k in v) if (!(k in done)) print k "=" v[k] }
  ' "$root/config/zem_fo.cfg" >"$work/zem/zem.cfg"
  (cd "$work/zem" && exec "$bin/zem" -c "$work/zem/zem.cfg" </dev/null >"$work/zem/zem.out" 2>&1) &
  pids+=("$!")
  wait_until 20 "gateway start" "$!" listening "$zem_port"
}

# load PATH WORKLOAD PORT OPTIONS...: one load run; its figures go to $work/PATH.WORKLOAD.
load() {
  local path=$1 workload=$2 port=$3
  shift 3
  local out="$work/$path.$workload.out" status=0
  "$bin/tws_client" --market FO --port "$port" --load "$@" >"$out" 2>&1 || status=$?
  awk -v status="$status" '
    /^clients / { for (i = 1; i < NF; i += 2) f[$i] = $(i + 1) }
    /^elapsed / { f["throughput"] = $5 }
    /^rtt us / { f["p50"] = $4; f["p99"] = $6; f["p999"] = $8; f["max"] = $10 }
    /^first error:/ { sub(/^first error: /, ""); err = $0 }
    END {
      if (!("p50" in f)) exit 1
      printf "%s %s %s %s %s %s %s %s %s\n", f["p50"], f["p99"], f["p999"], f["max"], f["throughput"],
        f["sent"], f["answered"], f["lost"], status == 0 ? "ok" : "FAILED:" (err == "" ? "status " status : err)
    }' "$out" >"$work/$path.$workload" || { cat "$out" >&2; fail "$path/$workload: no report"; }
}

run_workloads() {
  local path=$1 port=$2 first_user=$3
  load "$path" paced "$port" --user "$first_user" --clients 1 --messages "$paced_messages" --rate "$rate"
  load "$path" closed "$port" --user "$((first_user + 100))" --clients "$closed_clients" \
    --messages "$closed_messages" --window 1
}

echo "gateway_rtt: paced 1 client x $paced_messages at $rate/s; closed loop $closed_clients clients x" \
  "$closed_messages, window 1; flow control $flow_control, host base rate $base_rate," \
  "binary logging $binary_logging"

# (a) Direct: the simulator's passthrough form stands in for the gateway's client port.
start_sim direct --passthrough --flow-control "$flow_control"
run_workloads direct "$sim_port" 1001
stop_all

# (b) Through the gateway to the simulated trading host.
start_sim host --base-rate "$base_rate"
start_zem "$sim_port"
run_workloads gateway "$zem_port" 3001
stop_all

printf '\n%-8s %-8s %10s %10s %10s %10s %12s %8s %8s %6s  %s\n' workload path "p50 us" "p99 us" "p99.9 us" \
  "max us" "answers/s" sent answered lost status
for workload in paced closed; do
  for path in direct gateway; do
    read -r p50 p99 p999 max tput sent answered lost status <"$work/$path.$workload"
    printf '%-8s %-8s %10s %10s %10s %10s %12s %8s %8s %6s  %s\n' "$workload" "$path" "$p50" "$p99" "$p999" \
      "$max" "$tput" "$sent" "$answered" "$lost" "$status"
  done
done
echo
for workload in paced closed; do
  read -r a50 a99 a999 amax atput _ <"$work/direct.$workload"
  read -r b50 b99 b999 bmax btput _ <"$work/gateway.$workload"
  awk -v w="$workload" -v a50="$a50" -v a99="$a99" -v a999="$a999" -v amax="$amax" -v at="$atput" \
      -v b50="$b50" -v b99="$b99" -v b999="$b999" -v bmax="$bmax" -v bt="$btput" '
    function r(b, a) { return a > 0 ? sprintf("%.2f", b / a) : "n/a" }
    BEGIN {
      printf "ratio gateway/direct %-7s p50 %s  p99 %s  p99.9 %s  max %s  answers/s %s\n", w, r(b50, a50),
        r(b99, a99), r(b999, a999), r(bmax, amax), r(bt, at)
    }'
done

failed=0
for f in "$work"/direct.paced "$work"/direct.closed "$work"/gateway.paced "$work"/gateway.closed; do
  read -r _ _ _ _ _ _ _ lost status <"$f"
  if [ "$status" != ok ] || [ "$lost" != 0 ]; then failed=1; fi
done
[ "$failed" -eq 0 ] || fail "a run lost requests or reported errors (see the status column)"
