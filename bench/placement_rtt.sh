#!/usr/bin/env bash
# Where to run the gateway's threads: the workloads of gateway_rtt.sh (paced, closed, burst and the
# sustained run at the host link's rate ceiling) through the gateway under several placements, in
# one run, each repeated (default 3 times, placements interleaved) and reported as the median of
# the repeats, beside the direct path (the clients straight to the simulator's passthrough form).
# A placement is one of
#   default          no pinning, normal policy
#   K-cpu[s]         every gateway thread on the same K CPUs           (taskset -c LIST)
#   K-cpu[s]-batch   the same, under SCHED_BATCH                       (taskset -c LIST chrt -b 0)
# In every run the simulator and the clients are pinned to CPUs of their own (by default the last
# two CPUs this script may use), so only the gateway moves; a K-CPU placement takes the K CPUs
# just below them. Prints one table and picks the placement with the lowest paced p50 among those
# that lose nothing and keep the sustained rate within --sustained-margin percent of the host
# link's ceiling (the base rate count a second): a gateway short of CPU time falls below it.
#
#   bench/placement_rtt.sh [--build-dir DIR] [--repeats N] [--placements LIST] [--sim-cpus LIST]
#                          [--client-cpus LIST] [--gateway-cpus LIST] [--paced-messages N]
#                          [--rate R] [--closed-messages N] [--burst-messages N]
#                          [--sustained-messages N] [--sustained-margin PCT] [--base-rate N]
# KEEP_WORK=1 keeps the working directory (every run's output and figures).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build_dir="$here/../build"
repeats=3
placements=default,1-cpu,1-cpu-batch,2-cpus,2-cpus-batch,3-cpus,3-cpus-batch
sim_cpus=
client_cpus=
gateway_cpus=
paced_messages=10000
rate=1000
closed_messages=2000
burst_messages=1000
sustained_messages=40000
sustained_margin=5
base_rate=32767

usage() {
  cat <<'EOF'
usage: bench/placement_rtt.sh [options]
  --build-dir DIR          build directory with bin/zem, bin/exchange_sim, bin/tws_client (default: build)
  --repeats N              runs of every placement and of the direct path (default 3)
  --placements LIST        of default, K-cpu[s] and K-cpu[s]-batch (default: default,1-cpu,
                           1-cpu-batch,2-cpus,2-cpus-batch,3-cpus,3-cpus-batch)
  --sim-cpus LIST          CPUs of the simulated exchange, every run (default: the last usable CPU)
  --client-cpus LIST       CPUs of the clients, every run (default: the one before)
  --gateway-cpus LIST      the CPUs K-CPU placements take the first K of, in this order (default:
                           the others from the highest down, then the simulator's and clients')
  --paced-messages N       requests of the paced client (default 10000)
  --rate R                 requests per second of the paced client (default 1000)
  --closed-messages N      requests per client of the closed loop, 10 clients (default 2000)
  --burst-messages N       responses per client in the burst, 10 clients (default 1000)
  --sustained-messages N   requests per client of the sustained run, 10 clients (default 40000:
                           about 12 s at the ceiling, so that the rate seconds it starts and ends
                           in part weigh little)
  --sustained-margin PCT   how far below the ceiling a placement's sustained rate may stay (default 5)
  --base-rate N            the host link's rate count a second, 1 to 32767 (default 32767)
EOF
}

number() { [[ $2 =~ ^[0-9]+$ ]] || { echo "placement_rtt: $1 needs a number" >&2; exit 2; }; }
cpu_list() {
  [[ $2 =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] || { echo "placement_rtt: $1 takes a CPU list" >&2; exit 2; }
}
while [ $# -gt 0 ]; do
  [ "$1" = -h ] || [ "$1" = --help ] || [ $# -ge 2 ] || { usage >&2; exit 2; }
  case "$1" in
    --build-dir) build_dir=$2 ;;
    --repeats) number "$1" "$2"; repeats=$2 ;;
    --placements)
      IFS=, read -r -a names <<<"$2"
      for p in "${names[@]}"; do
        [[ $p =~ ^(default|[1-9][0-9]*-cpus?(-batch)?)$ ]] || { echo "placement_rtt: unknown placement $p" >&2; exit 2; }
      done
      placements=$2 ;;
    --sim-cpus) cpu_list "$1" "$2"; sim_cpus=$2 ;;
    --client-cpus) cpu_list "$1" "$2"; client_cpus=$2 ;;
    --gateway-cpus) cpu_list "$1" "$2"; gateway_cpus=$2 ;;
    --paced-messages) number "$1" "$2"; paced_messages=$2 ;;
    --rate) number "$1" "$2"; rate=$2 ;;
    --closed-messages) number "$1" "$2"; closed_messages=$2 ;;
    --burst-messages) number "$1" "$2"; burst_messages=$2 ;;
    --sustained-messages) number "$1" "$2"; sustained_messages=$2 ;;
    --sustained-margin) number "$1" "$2"; sustained_margin=$2 ;;
    --base-rate) number "$1" "$2"; base_rate=$2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "placement_rtt: unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift 2
done
[ "$repeats" -ge 1 ] || { echo "placement_rtt: --repeats takes 1 or more" >&2; exit 2; }
for tool in taskset chrt; do
  command -v "$tool" >/dev/null || { echo "placement_rtt: $tool (util-linux) is not installed" >&2; exit 2; }
done

# expand LIST: the CPUs of a taskset list, one a line, in the list's order.
expand() {
  local range c
  local -a ranges
  IFS=, read -r -a ranges <<<"$1"
  for range in "${ranges[@]}"; do
    if [[ $range == *-* ]]; then
      for ((c = ${range%-*}; c <= ${range#*-}; c++)); do echo "$c"; done
    else
      echo "$range"
    fi
  done
}
# The CPUs this script may use; the peers take the last one or two of them, away from CPU 0 and
# the low CPUs that other pinned work tends to get.
mapfile -t usable < <(expand "$(taskset -pc $$ | sed 's/.*: *//')")
count=${#usable[@]}
[ "$count" -ge 2 ] || { echo "placement_rtt: needs at least 2 usable CPUs (has $count)" >&2; exit 2; }
last=$((count - 1))
if [ "$count" -ge 4 ]; then
  : "${sim_cpus:=${usable[last]}}" "${client_cpus:=${usable[last - 1]}}"
else
  : "${sim_cpus:=${usable[last]}}" "${client_cpus:=${usable[last]}}"
fi
if [ -z "$gateway_cpus" ]; then
  peers=" $(expand "$sim_cpus" | tr '\n' ' ') $(expand "$client_cpus" | tr '\n' ' ') "
  order=()
  for ((i = last; i >= 0; i--)); do [[ $peers == *" ${usable[i]} "* ]] || order+=("${usable[i]}"); done
  for ((i = last; i >= 0; i--)); do [[ $peers == *" ${usable[i]} "* ]] && order+=("${usable[i]}"); done
  gateway_cpus=$(IFS=,; echo "${order[*]}")
fi
mapfile -t gateway_order < <(expand "$gateway_cpus")

# placement_cpus NAME: the gateway's CPUs of a K-CPU placement as a sorted taskset list ("" for
# default); fails when there are fewer than K.
placement_cpus() {
  [ "$1" = default ] && return 0
  local k=${1%%-*}
  [ "$k" -le "${#gateway_order[@]}" ] || return 1
  printf '%s\n' "${gateway_order[@]:0:k}" | sort -n | paste -sd, -
}
# The gateway_rtt.sh options and the gateway's launch prefix of each placement.
placement_options() {
  [ "$1" = default ] && return 0
  printf -- '--zem-cpus %s' "$(placement_cpus "$1")"
  [[ $1 != *-batch ]] || printf -- ' --zem-policy batch'
}
# launch NAME: how the placement starts the gateway.
launch() {
  [ "$1" = default ] || printf 'taskset -c %s ' "$(placement_cpus "$1")"
  [[ $1 != *-batch ]] || printf 'chrt -b 0 '
  printf 'zem -c <configuration file>\n'
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zem-placement.XXXXXX")
on_exit() {
  local status=$?
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "placement_rtt: kept $work" >&2; else rm -rf "$work"; fi
  exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

common=(--build-dir "$build_dir" --sim-cpus "$sim_cpus" --client-cpus "$client_cpus" --base-rate "$base_rate"
  --workloads "paced,closed,burst,sustained" --paced-messages "$paced_messages" --rate "$rate"
  --closed-messages "$closed_messages" --burst-messages "$burst_messages"
  --sustained-messages "$sustained_messages")
IFS=, read -r -a requested <<<"$placements"
placement_list=()
for p in "${requested[@]}"; do
  if placement_cpus "$p" >/dev/null; then
    placement_list+=("$p")
  else
    echo "placement_rtt: $p skipped: only ${#gateway_order[@]} CPUs for the gateway" >&2
  fi
done
[ ${#placement_list[@]} -ge 1 ] || { echo "placement_rtt: no placement to run" >&2; exit 2; }
placements=$(IFS=,; echo "${placement_list[*]}")

echo "placement_rtt: $count usable CPUs (${usable[*]}); simulator on $sim_cpus, clients on $client_cpus in every run;"
for p in "${placement_list[@]}"; do printf '  %-13s %s\n' "$p" "$(launch "$p")"; done
echo "  $repeats repeats; paced 1 x $paced_messages at $rate/s, closed 10 x $closed_messages window 1," \
  "burst 10 x $burst_messages, sustained 10 x $sustained_messages window 8, host base rate $base_rate"
echo "  load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# run LABEL REPEAT OPTIONS...: one gateway_rtt.sh run; its figures go to $work/figures as
# "LABEL REPEAT path workload p50 p99 p99.9 max per-second sent answered lost status".
run() {
  local label=$1 repeat=$2 status=0
  shift 2
  : >"$work/run.figures"
  # its own working directory (kept with KEEP_WORK=1) goes inside ours
  TMPDIR="$work" "$here/gateway_rtt.sh" "${common[@]}" --figures "$work/run.figures" "$@" \
    >"$work/$label.$repeat.out" 2>&1 || status=$?
  sed "s/^/$label $repeat /" "$work/run.figures" >>"$work/figures"
  if [ "$status" -ne 0 ]; then
    echo "placement_rtt: $label run $repeat failed: $(grep -m1 'FAILED' "$work/$label.$repeat.out" || echo "status $status")" >&2
  fi
  printf '  %s %s done (%s)\n' "$label" "$repeat" "$([ "$status" -eq 0 ] && echo ok || echo failed)"
}

: >"$work/figures"
for ((repeat = 1; repeat <= repeats; repeat++)); do
  run direct "$repeat" --paths direct
  # each repeat starts at the next placement, so that none always runs first
  n=${#placement_list[@]}
  for ((i = 0; i < n; i++)); do
    label=${placement_list[$(((i + repeat - 1) % n))]}
    # shellcheck disable=SC2046 # the placement's options are words
    run "$label" "$repeat" --paths gateway $(placement_options "$label")
  done
done
echo "  load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

# Medians of the repeats per label and workload: LABEL WORKLOAD p50 p99 p99.9 max per-second lost runs-ok.
awk -v repeats="$repeats" '
  function median(key, col,    n, i, j, t, v) {
    n = count[key]
    for (i = 1; i <= n; i++) v[i] = value[key, i, col]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  {
    key = $1 " " $4
    if (!(key in count)) order[++keys] = key
    n = ++count[key]
    for (col = 5; col <= 9; col++) value[key, n, col] = $col
    lost[key] += $12
    if ($13 == "ok") ok[key]++
  }
  END {
    for (k = 1; k <= keys; k++) {
      key = order[k]
      printf "%s %.1f %.1f %.1f %.1f %.0f %d %d/%d\n", key, median(key, 5), median(key, 6), median(key, 7),
        median(key, 8), median(key, 9), lost[key], ok[key] + 0, repeats
    }
  }' "$work/figures" >"$work/medians"

printf '\nmedian of %s runs; latency in us; burst: from the exchange'"'"'s send to the delivery, msgs/s = deliveries/s;\n' "$repeats"
echo "lost: summed over the runs; runs: runs that finished with every answer and no error"
printf '%-10s %-13s %10s %10s %10s %10s %10s %6s %5s\n' workload placement p50 p99 p99.9 max msgs/s lost runs
for workload in paced closed burst sustained; do
  for label in direct "${placement_list[@]}"; do
    line=$(awk -v l="$label" -v w="$workload" '$1 == l && $2 == w' "$work/medians")
    if [ -z "$line" ]; then
      printf '%-10s %-13s %10s %10s %10s %10s %10s %6s %5s\n' "$workload" "$label" - - - - - - "0/$repeats"
      continue
    fi
    read -r _ _ p50 p99 p999 max tput lost runs <<<"$line"
    printf '%-10s %-13s %10s %10s %10s %10s %10s %6s %5s\n' "$workload" "$label" "$p50" "$p99" "$p999" "$max" \
      "$tput" "$lost" "$runs"
  done
done

# The pick: every run of the placement complete and loss-free, its sustained rate within the
# margin of the link's ceiling, then the lowest paced p50.
echo
awk -v margin="$sustained_margin" -v repeats="$repeats" -v list="$placements" -v ceiling="$base_rate" '
  BEGIN { n = split(list, names, ",") }
  { key = $1 " " $2; p50[key] = $3; tput[key] = $7; lost[key] = $8; split($9, r, "/"); ok[key] = r[1] }
  END {
    floor = ceiling * (100 - margin) / 100
    printf "sustained: the host link carries at most %d rate-weighted msgs/s; a placement must keep %.0f" \
      " (%d%% margin)\n", ceiling, floor, margin
    for (i = 1; i <= n; i++) {
      p = names[i]; why = ""
      for (w = 0; w < 4; w++) {
        key = p " " (w == 0 ? "paced" : w == 1 ? "closed" : w == 2 ? "burst" : "sustained")
        if (!(key in ok)) why = why " no figures for " key ";"
        else if (ok[key] < repeats || lost[key] > 0) why = why " " key " lost or failed;"
      }
      if (tput[p " sustained"] < floor) why = why sprintf(" sustained %.0f msgs/s below %.0f;", tput[p " sustained"], floor)
      if (why != "") { printf "  %-13s out:%s\n", p, why; continue }
      printf "  %-13s paced p50 %s us, sustained %s msgs/s\n", p, p50[p " paced"], tput[p " sustained"]
      if (chosen == "" || p50[p " paced"] + 0 < p50[chosen " paced"] + 0) chosen = p
    }
    print (chosen == "" ? "none" : chosen) > "/dev/stderr"
  }' "$work/medians" 2>"$work/chosen"
chosen=$(cat "$work/chosen")
if [ "$chosen" = none ]; then
  echo "chosen: none (no placement kept the link's rate without loss)"
else
  echo "chosen: $chosen: $(launch "$chosen")"
  echo "  direct path: paced p50 $(awk '$1 == "direct" && $2 == "paced" { print $3 }' "$work/medians") us"
fi

failed=$(awk -v repeats="$repeats" '{ split($9, r, "/"); if (r[1] < repeats || $8 > 0) f = 1 } END { print f + 0 }' \
  "$work/medians")
[ "$failed" -eq 0 ] || { echo "placement_rtt: some runs lost answers or failed (see the runs and lost columns)" >&2; exit 1; }
