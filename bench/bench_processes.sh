# Process book-keeping of the benchmark scripts (sourced, not run): every process a script starts
# goes into pids; on exit, interrupt or termination they are stopped with stop_signal (TERM unless
# the script sets another; SIGKILL for those still there 60 s later), the simulator's command
# stream sim_in is closed and the work directory is removed unless KEEP_WORK=1. The script sets
# work and bench_name before sourcing this, and sources scripts/ports.sh before it starts a process.

pids=()
sim_in=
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
