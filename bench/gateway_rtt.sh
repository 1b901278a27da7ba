#!/usr/bin/env bash
# Round trip of order requests (a) straight to the simulated exchange's passthrough form and
# (b) through the gateway to the simulated trading host, with the same workloads:
#   paced:  1 client sending at a fixed rate (default 1000/s)
#   closed: 10 clients, closed loop (one outstanding request each by default)
# and a burst of responses: 10 signed-on clients receive 1000 unsolicited trade confirmations each,
# sent at once by the exchange as fast as the sockets take them, plain (burst) or LZO-compressed
# on the host link (burst-lzo; the direct path has no host link, so its one burst run serves both).
# On request also
#   sustained: 10 clients, closed loop with 8 outstanding each, 20000 requests per client: long
#              enough to run at the host link's rate ceiling (the base rate count a second)
# Prints p50, p99, p99.9 and max round trip (burst: send to delivery), sustained answers (burst:
# deliveries) per second and losses for each, then the ratio (b)/(a). Host rate control is set far
# above the offered load of paced and closed.
#
#   bench/gateway_rtt.sh [--build-dir DIR] [--paced-messages N] [--rate R] [--closed-messages N]
#                        [--closed-window N] [--sustained-messages N] [--sustained-window N]
#                        [--zem-cpus LIST] [--zem-policy other|batch] [--sim-cpus LIST]
#                        [--client-cpus LIST] [--burst-users N] [--burst-messages N]
#                        [--binary-logging on|off] [--base-rate N] [--paths LIST] [--workloads LIST]
#                        [--figures FILE]
# KEEP_WORK=1 keeps the working directory (configuration, logs, raw reports) for a look afterwards.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build"
paced_messages=10000
rate=1000
closed_clients=10
closed_window=1
zem_cpus=
zem_policy=other
sim_cpus=
client_cpus=
closed_messages=2000
sustained_messages=20000
sustained_window=8
burst_users=10
burst_messages=1000
flow_control=10
base_rate=32000
binary_logging=TRUE
paths=direct,gateway
workloads=paced,closed,burst,burst-lzo
figures=

usage() {
  cat <<'EOF'
usage: bench/gateway_rtt.sh [options]
  --build-dir DIR        build directory with bin/zem, bin/exchange_sim, bin/tws_client (default: build)
  --paced-messages N     requests of the paced client (default 10000)
  --rate R               requests per second of the paced client (default 1000)
  --closed-messages N    requests per client of the closed loop (default 2000)
  --closed-window N      outstanding requests per client of the closed loop (default 1)
  --sustained-messages N requests per client of the sustained run (default 20000)
  --sustained-window N   outstanding requests per client of the sustained run (default 8)
  --zem-cpus LIST        run the gateway pinned to these CPUs (taskset list, e.g. 2 or 2-3)
  --zem-policy P         the gateway's scheduling policy: other (default) or batch (chrt -b 0)
  --sim-cpus LIST        run the simulated exchange pinned to these CPUs (both paths)
  --client-cpus LIST     run the trader workstation clients pinned to these CPUs (both paths)
  --burst-users N        signed-on clients that receive the burst (default 10)
  --burst-messages N     responses per client in the burst (default 1000)
  --binary-logging on|off  the gateway's binary request and response logs (default on)
  --base-rate N          rate count a second that the exchange grants the host link, 1 to 32767
                         (default 32000)
  --paths LIST           direct, gateway or both (default direct,gateway)
  --workloads LIST       of paced, closed, burst, burst-lzo, sustained
                         (default paced,closed,burst,burst-lzo)
  --figures FILE         also append one line per run to FILE:
                         path workload p50 p99 p99.9 max per-second sent answered lost status
EOF
}

number() { [[ $2 =~ ^[0-9]+$ ]] || { echo "gateway_rtt: $1 needs a number" >&2; exit 2; }; }
cpu_list() {
  [[ $2 =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] || { echo "gateway_rtt: $1 takes a CPU list" >&2; exit 2; }
}
# subset OPTION VALUE ALLOWED...: VALUE is a comma list of ALLOWED words.
subset() {
  local option=$1 word
  local -a words
  IFS=, read -r -a words <<<"$2"
  shift 2
  [ ${#words[@]} -ge 1 ] || { echo "gateway_rtt: $option takes a list" >&2; exit 2; }
  for word in "${words[@]}"; do
    [[ " $* " == *" $word "* ]] || { echo "gateway_rtt: $option: unknown $word" >&2; exit 2; }
  done
}
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || { usage >&2; exit 2; }; build_dir=$2; shift ;;
    --paced-messages) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; paced_messages=$2; shift ;;
    --rate) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; rate=$2; shift ;;
    --closed-messages) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; closed_messages=$2; shift ;;
    --closed-window) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; closed_window=$2; shift ;;
    --sustained-messages) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; sustained_messages=$2; shift ;;
    --sustained-window) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; sustained_window=$2; shift ;;
    --zem-cpus) [ $# -ge 2 ] || { usage >&2; exit 2; }; cpu_list "$1" "$2"; zem_cpus=$2; shift ;;
    --sim-cpus) [ $# -ge 2 ] || { usage >&2; exit 2; }; cpu_list "$1" "$2"; sim_cpus=$2; shift ;;
    --client-cpus) [ $# -ge 2 ] || { usage >&2; exit 2; }; cpu_list "$1" "$2"; client_cpus=$2; shift ;;
    --zem-policy)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      case "$2" in
        other | batch) zem_policy=$2 ;;
        *) echo "gateway_rtt: --zem-policy takes other or batch" >&2; exit 2 ;;
      esac
      shift ;;
    --base-rate) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; base_rate=$2; shift ;;
    --paths) [ $# -ge 2 ] || { usage >&2; exit 2; }; subset "$1" "$2" direct gateway; paths=$2; shift ;;
    --workloads)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      subset "$1" "$2" paced closed burst burst-lzo sustained; workloads=$2; shift ;;
    --figures) [ $# -ge 2 ] || { usage >&2; exit 2; }; figures=$2; shift ;;
    --burst-users) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; burst_users=$2; shift ;;
    --burst-messages) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; burst_messages=$2; shift ;;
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
# The simulator runs with 64 users per box.
[ "$burst_users" -ge 1 ] && [ "$burst_users" -le 64 ] || { echo "gateway_rtt: --burst-users takes 1 to 64" >&2; exit 2; }
[ "$burst_messages" -ge 1 ] || { echo "gateway_rtt: --burst-messages takes 1 or more" >&2; exit 2; }
[ "$base_rate" -ge 1 ] && [ "$base_rate" -le 32767 ] || { echo "gateway_rtt: --base-rate takes 1 to 32767" >&2; exit 2; }
wanted() { [[ ",$2," == *",$1,"* ]]; }
pin_client=()
[ -z "$client_cpus" ] || pin_client=(taskset -c "$client_cpus")
if [ -n "$zem_cpus$sim_cpus$client_cpus" ] || [ "$zem_policy" = batch ]; then
  for tool in taskset chrt; do
    command -v "$tool" >/dev/null || { echo "gateway_rtt: $tool (util-linux) is not installed" >&2; exit 2; }
  done
fi

fail() { printf 'gateway_rtt: FAILED: %s\n' "$*" >&2; exit 1; }
[ -d "$build_dir" ] || fail "no build directory $build_dir"
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/bin"
for program in zem exchange_sim tws_client; do
  [ -x "$bin/$program" ] || fail "$bin/$program is not built"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zem-rtt.XXXXXX")
bench_name=gateway_rtt
# shellcheck source=bench/bench_processes.sh
source "$root/bench/bench_processes.sh"
[ -z "$sim_cpus" ] || pin_sim=(taskset -c "$sim_cpus")

# shellcheck source=scripts/ports.sh
source "$root/scripts/ports.sh"

# start_zem SIM_PORT [NAME]: the gateway on the sample FO configuration against the simulator, in
# $work/NAME (default zem); sets zem_port.
start_zem() {
  local sim=$1 dir="$work/${2:-zem}"
  zem_port=$(free_port) || fail "no free port"
  local interactive realtime
  interactive=$(free_port) || fail "no free port"
  realtime=$(free_port) || fail "no free port"
  zem_config "$dir" "$zem_port" "$interactive" "$realtime" "$sim" "FLOW_CONTROL_COUNT=$flow_control" \
    "SYSTEM_BINARY_LOGGING_ENABLED=$binary_logging"
  # taskset and chrt exec the gateway, so every thread it starts inherits the CPUs and the policy.
  local pin=()
  [ -z "$zem_cpus" ] || pin=(taskset -c "$zem_cpus")
  [ "$zem_policy" = other ] || pin+=(chrt --"$zem_policy" 0)
  (cd "$dir" && exec "${pin[@]}" "$bin/zem" -c "$dir/zem.cfg" </dev/null >"$dir/zem.out" 2>&1) &
  pids+=("$!")
  wait_until 20 "gateway start" "$!" listening "$zem_port"
}

# report PATH WORKLOAD STATUS: the figures of tws_client's report in $work/PATH.WORKLOAD.out go to
# $work/PATH.WORKLOAD.
report() {
  local path=$1 workload=$2 status=$3
  local out="$work/$path.$workload.out"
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

# load PATH WORKLOAD PORT OPTIONS...: one load run; its figures go to $work/PATH.WORKLOAD.
load() {
  local path=$1 workload=$2 port=$3
  shift 3
  local status=0
  "${pin_client[@]}" "$bin/tws_client" --market FO --port "$port" --load "$@" >"$work/$path.$workload.out" 2>&1 || status=$?
  report "$path" "$workload" "$status"
}

# burst PATH WORKLOAD PORT FIRST_USER: the clients sign on and report ready, then the simulator
# (fed through sim_in) sends the burst; the figures go to $work/PATH.WORKLOAD.
burst() {
  local path=$1 workload=$2 port=$3 first_user=$4
  local out="$work/$path.$workload.out" ready="$work/$path.$workload.ready" status=0 client
  "${pin_client[@]}" "$bin/tws_client" --market FO --port "$port" --user "$first_user" --clients "$burst_users" \
    --burst-listen "$burst_messages" --ready-file "$ready" >"$out" 2>&1 &
  client=$!
  local deadline=$((SECONDS + 30))
  while [ ! -e "$ready" ] && kill -0 "$client" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
  # The clients end once the burst is in and the line has been idle; clients still there when
  # the burst would have taken them at 10,000 deliveries a second, a minute past, are stopped.
  if [ -e "$ready" ]; then
    printf 'burst %s\n' "$burst_messages" >&"$sim_in"
    await_process "$client" $((60 + burst_users * burst_messages / 10000)) || stop_process "$client" 30 || true
  else
    stop_process "$client" 30 || true
  fi
  status=$process_status
  report "$path" "$workload" "$status"
  awk '/^burst sent over / { s = $4 } END { print (s == "" ? "n/a" : s) }' "$out" >"$work/$path.$workload.span"
}

run_workloads() {
  local path=$1 port=$2 first_user=$3
  if wanted paced "$workloads"; then
    load "$path" paced "$port" --user "$first_user" --clients 1 --messages "$paced_messages" --rate "$rate"
  fi
  if wanted closed "$workloads"; then
    load "$path" closed "$port" --user "$((first_user + 100))" --clients "$closed_clients" \
      --messages "$closed_messages" --window "$closed_window"
  fi
  if wanted sustained "$workloads"; then
    load "$path" sustained "$port" --user "$((first_user + 400))" --clients "$closed_clients" \
      --messages "$sustained_messages" --window "$sustained_window"
  fi
}
loads_wanted() { wanted paced "$workloads" || wanted closed "$workloads" || wanted sustained "$workloads"; }

placement=
[ -z "$zem_cpus" ] || placement+=", gateway on CPUs $zem_cpus"
[ "$zem_policy" = other ] || placement+=", gateway policy $zem_policy"
[ -z "$sim_cpus" ] || placement+=", simulator on CPUs $sim_cpus"
[ -z "$client_cpus" ] || placement+=", clients on CPUs $client_cpus"
sizes=
wanted paced "$workloads" && sizes+="; paced 1 client x $paced_messages at $rate/s"
wanted closed "$workloads" && sizes+="; closed loop $closed_clients clients x $closed_messages, window $closed_window"
wanted burst "$workloads" || wanted burst-lzo "$workloads" && sizes+="; burst $burst_users clients x $burst_messages"
wanted sustained "$workloads" &&
  sizes+="; sustained $closed_clients clients x $sustained_messages, window $sustained_window"
echo "gateway_rtt: $paths$sizes; flow control $flow_control, host base rate $base_rate," \
  "binary logging $binary_logging$placement"

# (a) Direct: the simulator's passthrough form stands in for the gateway's client port.
if wanted direct "$paths"; then
  if loads_wanted; then
    start_sim "$work/direct" --passthrough --flow-control "$flow_control"
    run_workloads direct "$sim_port" 1001
    stop_all
  fi
  if wanted burst "$workloads" || wanted burst-lzo "$workloads"; then
    fed=1 start_sim "$work/direct-burst" --passthrough --flow-control "$flow_control"
    burst direct burst "$sim_port" 1201
    stop_all
    cp "$work/direct.burst" "$work/direct.burst-lzo"
    cp "$work/direct.burst.span" "$work/direct.burst-lzo.span"
  fi
fi

# (b) Through the gateway to the simulated trading host.
if wanted gateway "$paths"; then
  if loads_wanted; then
    start_sim "$work/host"
    start_zem "$sim_port"
    run_workloads gateway "$zem_port" 3001
    stop_all
  fi
  if wanted burst "$workloads"; then
    fed=1 start_sim "$work/host-burst"
    start_zem "$sim_port" zem-burst
    burst gateway burst "$zem_port" 3201
    stop_all
  fi
  if wanted burst-lzo "$workloads"; then
    fed=1 start_sim "$work/host-burst-lzo" --compress 1
    start_zem "$sim_port" zem-burst-lzo
    burst gateway burst-lzo "$zem_port" 3301
    stop_all
  fi
fi

IFS=, read -r -a path_list <<<"$paths"
IFS=, read -r -a workload_list <<<"$workloads"
if [ -n "$figures" ]; then
  for workload in "${workload_list[@]}"; do
    for path in "${path_list[@]}"; do
      # the direct burst run stands for burst-lzo too: listed once
      [ "$workload.$path" = burst-lzo.direct ] && wanted burst "$workloads" && continue
      printf '%s %s %s\n' "$path" "$workload" "$(cat "$work/$path.$workload")" >>"$figures"
    done
  done
fi

printf '\n%-9s %-8s %10s %10s %10s %10s %12s %8s %8s %6s  %s\n' workload path "p50 us" "p99 us" "p99.9 us" \
  "max us" "answers/s" sent answered lost status
for workload in "${workload_list[@]}"; do
  for path in "${path_list[@]}"; do
    read -r p50 p99 p999 max tput sent answered lost status <"$work/$path.$workload"
    shown=$path
    [ "$workload.$path" = burst-lzo.direct ] && shown='direct*'
    printf '%-9s %-8s %10s %10s %10s %10s %12s %8s %8s %6s  %s\n' "$workload" "$shown" "$p50" "$p99" "$p999" \
      "$max" "$tput" "$sent" "$answered" "$lost" "$status"
  done
done
if wanted burst "$workloads" || wanted burst-lzo "$workloads"; then
  echo "burst: latency from the exchange's send to the delivery, answers/s = deliveries/s, answered = delivered;"
  spans=
  for path in "${path_list[@]}"; do
    for workload in burst burst-lzo; do
      wanted "$workload" "$workloads" || continue
      [ "$path.$workload" = direct.burst-lzo ] && wanted burst "$workloads" && continue
      spans+=" $(cat "$work/$path.$workload.span") s $path $workload,"
    done
  done
  echo "  sent over${spans%,} (first to last send stamp)"
  if wanted direct "$paths" && wanted burst-lzo "$workloads"; then
    echo "direct*: the direct burst run again (compression exists only on the host link)"
  fi
fi
if wanted sustained "$workloads"; then
  echo "sustained: closed loop with $sustained_window outstanding per client; the gateway's host link carries" \
    "at most $base_rate rate-weighted requests a second"
fi
if wanted direct "$paths" && wanted gateway "$paths"; then
  echo
  for workload in "${workload_list[@]}"; do
    read -r a50 a99 a999 amax atput _ <"$work/direct.$workload"
    read -r b50 b99 b999 bmax btput _ <"$work/gateway.$workload"
    awk -v w="$workload" -v a50="$a50" -v a99="$a99" -v a999="$a999" -v amax="$amax" -v at="$atput" \
        -v b50="$b50" -v b99="$b99" -v b999="$b999" -v bmax="$bmax" -v bt="$btput" '
      function r(b, a) { return a > 0 ? sprintf("%.2f", b / a) : "n/a" }
      BEGIN {
        printf "ratio gateway/direct %-9s p50 %s  p99 %s  p99.9 %s  max %s  answers/s %s\n", w, r(b50, a50),
          r(b99, a99), r(b999, a999), r(bmax, amax), r(bt, at)
      }'
  done
fi

failed=0
for workload in "${workload_list[@]}"; do
  for path in "${path_list[@]}"; do
    read -r _ _ _ _ _ _ _ lost status <"$work/$path.$workload"
    if [ "$status" != ok ] || [ "$lost" != 0 ]; then failed=1; fi
  done
done
[ "$failed" -eq 0 ] || fail "a run lost requests or responses or reported errors (see the status column)"
