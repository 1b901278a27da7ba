# Process book-keeping of the benchmark scripts (sourced, not run): every process a script starts
# goes into pids; on exit, interrupt or termination they are stopped with stop_signal (TERM unless
# the script sets another; SIGKILL for those still there 60 s later), the simulator's command
# stream sim_in is closed and the work directory is removed unless KEEP_WORK=1. The script sets
# work and bench_name before sourcing this, and sources scripts/ports.sh before it starts a process.

pids=()
sim_in=
pin_sim=()
stop_all() {
  local pid deadline=$((SECONDS + 60))
  for pid in "${pids[@]}"; do kill "-${stop_signal:-TERM}" "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    stop_process "$pid" $((deadline > SECONDS ? deadline - SECONDS : 0)) || true
  done
  pids=()
  if [ -n "$sim_in" ]; then exec {sim_in}>&-; sim_in=; fi
}
on_exit() {
  local status=$?
  stop_all
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "$bench_name: kept $work" >&2; else rm -rf "$work"; fi
  exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# zem_config DIR CLIENT_PORT INTERACTIVE_PORT REALTIME_PORT SIM_PORT [KEY=VALUE...]: DIR/zem.cfg,
# the sample FO configuration with its logs, market configuration file and event log in DIR, the
# client and console ports given, the simulator at SIM_PORT as router and host, and the further
# settings (the script sets root).
zem_config() {
  local dir=$1 client=$2 interactive=$3 realtime=$4 sim=$5
  shift 5
  mkdir -p "$dir/logs"
  cp "$root/config/mktconfig_fo.dat" "$dir/mktconfig.dat"
  awk -v dir="$dir" -v client="$client" -v interactive="$interactive" -v realtime="$realtime" \
      -v sim="$sim" -v extra="$(printf '%s\n' "$@")" '
    BEGIN {
      v["LOG_FILE_PATH"] = dir "/logs"; v["MKTCONFIG_FILE_PATH"] = dir "/mktconfig.dat"
      v["VESK_EVENT_LOG_FILE"] = dir "/vesk_events.dat"
      v["PORT_NUMBER"] = client; v["INTERFACE_INTERACTIVE_PORT_NUMBER"] = interactive
      v["INTERFACE_REALTIME_PORT_NUMBER"] = realtime
      v["HOST_MACHINE_IP"] = "127.0.0.1"; v["HOST_PORT_NUMBER"] = sim
      v["PRIMARY_GATEWAY_ROUTER_IP"] = "127.0.0.1"; v["PRIMARY_GATEWAY_ROUTER_PORT_NO"] = sim
      n = split(extra, pairs, "\n")
      for (i = 1; i <= n; ++i) {
        if (pairs[i] == "") continue
        key = pairs[i]; sub(/=.*/, "", key); v[key] = substr(pairs[i], length(key) + 2)
      }
    }
    { key = $0; sub(/=.*/, "", key); if (key in v) { print key "=" v[key]; done[key] = 1 } else print }
    END { for (k in v) if (!(k in done)) print k "=" v[k] }
  ' "$root/config/zem_fo.cfg" >"$dir/zem.cfg"
}

# start_sim DIR [OPTIONS...]: the simulated gateway router and trading host of the FO market
# (64 users a box, host base rate base_rate) with the further options, its port file and output in
# DIR, started through the launch prefix pin_sim (taskset ...) when the script sets one after
# sourcing this; sets sim_port. With fed=1 its standard input is a fifo that the descriptor sim_in
# writes commands to (the script sets bin).
start_sim() {
  local dir=$1 input=/dev/null
  shift
  mkdir -p "$dir"
  if [ "${fed:-0}" = 1 ]; then
    input="$dir/sim.in"
    mkfifo "$input"
    exec {sim_in}<>"$input"
  fi
  "${pin_sim[@]}" "$bin/exchange_sim" --market FO --port 0 --port-file "$dir/sim.port" --max-users 64 \
    --base-rate "$base_rate" "$@" <"$input" >"$dir/sim.out" 2>&1 &
  pids+=("$!")
  wait_until 20 "simulator start" "$!" test -s "$dir/sim.port"
  sim_port=$(head -n 1 "$dir/sim.port")
}
