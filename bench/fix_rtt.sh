#!/usr/bin/env bash
# Order round trip over three paths with the same workloads:
#   fix-gw   FIX NewOrderSingle -> ExecutionReport through the gateway's FIX front end to the
#            simulated trading host (fix_load against zem + exchange_sim)
#   bin-gw   the gateway's own binary protocol through the same pipeline (tws_client --load)
#   fix-echo the engine's stock acceptor answering each order at once (fix_load against
#            fix_echo_acceptor), with the gateway's store and log settings (file store, file log)
# Workloads: paced, 1 session sending at a fixed rate (default 10000 at 1000/s); closed, 10
# sessions in a closed loop (default 2000 each, one outstanding). Each path is started afresh
# for every repetition (default 3) and the table shows the median of the repetitions per column.
# Both acceptors take the [DEFAULT] keys of the sample FIX settings (config/zem_fo_fix.cfg) and
# the data dictionary config/zem_fix42.xml, which the load tool validates with as well; every FIX
# socket runs with TCP_NODELAY unless --nodelay off.
# Prints p50, p99, p99.9 and max round trip, orders answered per second and losses, then the
# ratios fix-gw/bin-gw and fix-gw/fix-echo. Exits non-zero when a run lost orders or failed.
#
#   bench/fix_rtt.sh [--build-dir DIR] [--messages N] [--rate R] [--closed-messages N]
#                    [--closed-sessions N] [--closed-window N] [--repeat N] [--dictionary PATH|none]
#                    [--nodelay on|off]
# KEEP_WORK=1 keeps the working directory (settings, logs, raw reports) for a look afterwards.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build"
messages=10000
rate=1000
closed_messages=2000
closed_sessions=10
closed_window=1
repeat=3
dictionary=default
nodelay=on
flow_control=10
base_rate=32000
member=12345
branch=1
paced_trader=2001
closed_trader=2101

usage() {
  cat <<'EOF'
usage: bench/fix_rtt.sh [options]
  --build-dir DIR         build directory with bin/zem, bin/exchange_sim, bin/tws_client,
                          bin/fix_load and bin/fix_echo_acceptor (default: build)
  --messages N            orders of the paced session (default 10000)
  --rate R                orders per second of the paced session (default 1000)
  --closed-messages N     orders per session of the closed loop (default 2000)
  --closed-sessions N     sessions of the closed loop, 1 to 60 (default 10)
  --closed-window N       outstanding orders per session of the closed loop (default 1)
  --repeat N              runs of each path and workload; the table shows medians (default 3)
  --dictionary PATH|none  FIX data dictionary of every FIX side (default: config/zem_fix42.xml
                          when it exists, else none); the sample FIX settings
                          (config/zem_fo_fix.cfg) give the other engine keys
  --nodelay on|off        TCP_NODELAY on every FIX socket (default on)
EOF
}

number() { [[ $2 =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] || { echo "fix_rtt: $1 needs a number from 1" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || { usage >&2; exit 2; }; build_dir=$2; shift ;;
    --messages) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; messages=$2; shift ;;
    --rate) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; rate=$2; shift ;;
    --closed-messages) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; closed_messages=$2; shift ;;
    --closed-sessions) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; closed_sessions=$2; shift ;;
    --closed-window) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; closed_window=$2; shift ;;
    --repeat) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; repeat=$2; shift ;;
    --dictionary) [ $# -ge 2 ] || { usage >&2; exit 2; }; dictionary=$2; shift ;;
    --nodelay)
      [ $# -ge 2 ] && [[ $2 =~ ^(on|off)$ ]] || { echo "fix_rtt: --nodelay takes on or off" >&2; exit 2; }
      nodelay=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "fix_rtt: unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
# The simulator takes 64 users per box; the paced user is one of them.
[ "$closed_sessions" -le 60 ] || { echo "fix_rtt: --closed-sessions takes 1 to 60" >&2; exit 2; }

fail() { printf 'fix_rtt: FAILED: %s\n' "$*" >&2; exit 1; }
[ -d "$build_dir" ] || fail "no build directory $build_dir"
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/bin"
for program in zem exchange_sim tws_client fix_load fix_echo_acceptor; do
  [ -x "$bin/$program" ] || fail "$bin/$program is not built"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zem-fix-rtt.XXXXXX")
bench_name=fix_rtt
# shellcheck source=bench/bench_processes.sh
source "$root/bench/bench_processes.sh"

# shellcheck source=scripts/ports.sh
source "$root/scripts/ports.sh"
# shellcheck source=bench/bench_gateway.sh
source "$root/bench/bench_gateway.sh"
fix_engine_settings "$dictionary" "$nodelay"
dictionary=$engine_dictionary

comp_id() { printf '%s,%s,%s' "$1" "$member" "$branch"; }

# The TargetCompIDs of the workloads' users.
comp_ids=("$(comp_id "$paced_trader")")
for ((i = 0; i < closed_sessions; i++)); do comp_ids+=("$(comp_id $((closed_trader + i)))"); done

# start_path PATH DIR: starts what the path needs; sets target_port.
start_path() {
  local path=$1 dir=$2
  mkdir -p "$dir"
  case "$path" in
    bin-gw)
      start_sim "$dir"
      start_zem "$dir"
      target_port=$zem_port
      ;;
    fix-gw)
      target_port=$(free_port) || fail "no free port"
      fix_settings "$dir/fix.cfg" "$target_port" "$dir/fix" "${comp_ids[@]}"
      start_sim "$dir"
      start_zem "$dir" "$dir/fix.cfg"
      wait_until 20 "gateway FIX port" "${pids[-1]}" listening "$target_port"
      ;;
    fix-echo)
      target_port=$(free_port) || fail "no free port"
      fix_settings "$dir/fix.cfg" "$target_port" "$dir/fix" "${comp_ids[@]}"
      "$bin/fix_echo_acceptor" --settings "$dir/fix.cfg" --ready-file "$dir/echo.ready" </dev/null \
        >"$dir/echo.out" 2>&1 &
      pids+=("$!")
      wait_until 20 "echo acceptor start" "$!" listening "$target_port"
      ;;
  esac
}

# report OUT STATUS RESULT: the figures of a load report (tws_client or fix_load) go to RESULT as
# "p50 p99 p99.9 max orders/s sent answered lost status".
report() {
  local out=$1 status=$2 result=$3
  awk -v status="$status" '
    /^(clients|sessions) / { for (i = 1; i < NF; i += 2) f[$i] = $(i + 1) }
    /^elapsed / { f["throughput"] = $5 }
    /^rtt us / { f["p50"] = $4; f["p99"] = $6; f["p999"] = $8; f["max"] = $10 }
    /^first error:/ { sub(/^first error: /, ""); gsub(/ /, "_"); err = $0 }
    END {
      if (!("p50" in f)) exit 1
      printf "%s %s %s %s %s %s %s %s %s\n", f["p50"], f["p99"], f["p999"], f["max"], f["throughput"],
        f["sent"], f["answered"], f["lost"], status == 0 ? "ok" : "FAILED:" (err == "" ? "status_" status : err)
    }' "$out" >"$result" || { cat "$out" >&2; fail "$out: no report"; }
}

# load PATH WORKLOAD RUN PORT: one workload against the started path.
load() {
  local path=$1 workload=$2 run=$3 port=$4 status=0
  local out="$work/$path.$workload.$run.out" args=()
  if [ "$path" = bin-gw ]; then
    if [ "$workload" = paced ]; then
      args=(--user "$paced_trader" --clients 1 --messages "$messages" --rate "$rate")
    else
      args=(--user "$closed_trader" --clients "$closed_sessions" --messages "$closed_messages" --window "$closed_window")
    fi
    "$bin/tws_client" --market FO --port "$port" --load "${args[@]}" >"$out" 2>&1 || status=$?
  else
    if [ "$workload" = paced ]; then
      args=(--trader "$paced_trader" --sessions 1 --messages "$messages" --rate "$rate")
    else
      args=(--trader "$closed_trader" --sessions "$closed_sessions" --messages "$closed_messages"
            --window "$closed_window")
    fi
    "$bin/fix_load" --port "$port" --member "$member" --branch "$branch" "${load_settings[@]}" "${args[@]}" \
      >"$out" 2>&1 || status=$?
  fi
  report "$out" "$status" "$work/$path.$workload.$run"
}

paths=(bin-gw fix-gw fix-echo)
workloads=(paced closed)
echo "fix_rtt: paced 1 session x $messages at $rate/s; closed loop $closed_sessions sessions x $closed_messages," \
  "window $closed_window; $repeat run(s) of each; flow control $flow_control, host base rate $base_rate;" \
  "dictionary: $dictionary; nodelay $nodelay"

# The paths take turns in every repetition, so that a drift of the machine hits them alike.
for ((run = 1; run <= repeat; run++)); do
  for path in "${paths[@]}"; do
    start_path "$path" "$work/$path.$run"
    for workload in "${workloads[@]}"; do
      load "$path" "$workload" "$run" "$target_port"
    done
    stop_all
  done
done

# median PATH WORKLOAD: the median of each column over the repetitions; status ok only when
# every run was; sent, answered and lost are summed.
median() {
  local path=$1 workload=$2 run
  for ((run = 1; run <= repeat; run++)); do cat "$work/$path.$workload.$run"; done | awk '
    { for (i = 1; i <= 5; i++) col[i, NR] = $i; for (i = 6; i <= 8; i++) sum[i] += $i
      if ($9 != "ok" && bad == "") bad = $9 }
    END {
      for (i = 1; i <= 5; i++) {
        for (a = 1; a <= NR; a++) v[a] = col[i, a]
        for (a = 2; a <= NR; a++) for (b = a; b > 1 && v[b - 1] + 0 > v[b] + 0; b--) { t = v[b]; v[b] = v[b - 1]; v[b - 1] = t }
        m[i] = v[int((NR + 1) / 2)]
      }
      printf "%s %s %s %s %s %d %d %d %s\n", m[1], m[2], m[3], m[4], m[5], sum[6], sum[7], sum[8], bad == "" ? "ok" : bad
    }' >"$work/$path.$workload"
}
for workload in "${workloads[@]}"; do
  for path in "${paths[@]}"; do median "$path" "$workload"; done
done

printf '\n%-7s %-9s %10s %10s %10s %10s %10s %8s %8s %6s  %s\n' workload path "p50 us" "p99 us" "p99.9 us" \
  "max us" "orders/s" sent answered lost status
for workload in "${workloads[@]}"; do
  for path in "${paths[@]}"; do
    read -r p50 p99 p999 max tput sent answered lost status <"$work/$path.$workload"
    printf '%-7s %-9s %10s %10s %10s %10s %10s %8s %8s %6s  %s\n' "$workload" "$path" "$p50" "$p99" "$p999" \
      "$max" "$tput" "$sent" "$answered" "$lost" "$status"
  done
done
echo "figures: median of $repeat run(s) per column; sent, answered and lost: totals over the runs"
echo
for workload in "${workloads[@]}"; do
  read -r g50 g99 g999 _ gt _ <"$work/fix-gw.$workload"
  for base in bin-gw fix-echo; do
    read -r a50 a99 a999 _ at _ <"$work/$base.$workload"
    awk -v w="$workload" -v base="$base" -v a50="$a50" -v a99="$a99" -v a999="$a999" -v at="$at" \
        -v b50="$g50" -v b99="$g99" -v b999="$g999" -v bt="$gt" '
      function r(b, a) { return a > 0 ? sprintf("%.2f", b / a) : "n/a" }
      BEGIN {
        printf "ratio fix-gw/%-8s %-6s p50 %s  p99 %s  p99.9 %s  orders/s %s\n", base, w, r(b50, a50),
          r(b99, a99), r(b999, a999), r(bt, at)
      }'
  done
done

failed=0
for workload in "${workloads[@]}"; do
  for path in "${paths[@]}"; do
    read -r _ _ _ _ _ _ _ lost status <"$work/$path.$workload"
    if [ "$status" != ok ] || [ "$lost" != 0 ]; then failed=1; fi
  done
done
[ "$failed" -eq 0 ] || fail "a run lost orders or reported errors (see the status column)"
