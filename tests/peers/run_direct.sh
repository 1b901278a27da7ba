#!/usr/bin/env bash
# The direct path end to end: tws_client against exchange_sim in passthrough form on a free
# loopback port (sign-on, orders, logoff, then a short load run). Stops the simulator it started
# and fails unless both programs report a clean run.
set -euo pipefail
sim=$1
client=$2
source "$(dirname "$0")/../../scripts/ports.sh"

coproc SIM { exec "$sim" --passthrough --port 0 --trade-every 2; }
sim_pid=$SIM_PID
exec {sim_out}<&"${SIM[0]}"
trap 'kill "$sim_pid" 2>/dev/null || true' EXIT

read -r -t 10 -u "$sim_out" first_line
port=${first_line#listening on }
[[ $port =~ ^[0-9]+$ ]] || { echo "unexpected first line: $first_line"; exit 1; }

"$client" --port "$port" --user 1001
"$client" --port "$port" --user 2001 --load --clients 4 --messages 200 --window 4 --cycle

# The simulator's summary follows on its standard output; it ends when the simulator exits.
cat <&"$sim_out" &
summary_pid=$!
stop_process "$sim_pid" 30 || echo "the simulator did not end within 30 s of SIGTERM: killed"
wait "$summary_pid" || true
trap - EXIT
exit "$process_status"
