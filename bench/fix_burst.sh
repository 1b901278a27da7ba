#!/usr/bin/env bash
# What a burst of trade confirmations for one trader costs the gateway, by how its client takes
# them. For each burst size (default 60,000 and 200,000) a freshly started zem with its FIX front
# end passes that many trade confirmations, sent by the simulated trading host for one user as
# fast as the host link takes them ("burst N USER"), to one of:
#   read         a FIX client that reads everything
#   stop         a FIX client that reads nothing after its journal download (receive buffer
#                4 KiB) and only sends a Heartbeat every second, until the gateway cuts it
#   pauses       a FIX client that reads 64 KiB every 50 ms
#   workstation  a trader workstation on the binary protocol (tws_client --burst-listen)
# and, beside them, the engine's stock acceptor (fix_echo_acceptor, the gateway's FIX settings
# with its file store and file log) sends as many trade ExecutionReports to a reading client:
#   stock        the FIX path's floor
# Each FIX client (fix_burst_client) logs on and downloads its journal before the burst (the
# exchange fills an order of its own for a user without one). Per run the table shows the resident
# memory growth of the gateway (of the stock acceptor in its row) at its peak and 5 s after the
# stream ended (sampled every 20 ms from the burst's start), when the host had sent the whole
# burst, the reports the client got and their rate from the first to the last, and, for a client
# the gateway cut, when (from the burst's start, by the gateway's log line), what its line said
# waited at the connection and in the gateway's queue (marked * when the line says the queue did
# not count), and the reports the client had got and the host had sent by then. Then the ratio of
# the read client's rate through the gateway to the stock acceptor's.
# The stream has ended once the host has sent the whole burst and the client has ended (got it all,
# or seen its connection closed) or the gateway has cut it.
# Exits non-zero when a run failed: the read client or the workstation did not get every trade or
# was cut, the stop client was not cut or its queue in the gateway not counted, the pauses client
# neither got every trade nor was cut at the gateway's cap, the host did not send the whole burst,
# or a client did not come up.
# With --profile DIR, perf records the gateway's CPU time (cpu-clock, DWARF call graphs) from
# the burst's start to the stream's end of each read run, to DIR/N.read.RUN.perf.data.
#
#   bench/fix_burst.sh [--build-dir DIR] [--bursts LIST] [--repeat N] [--clients LIST]
#                      [--dictionary PATH|none] [--profile DIR]
# KEEP_WORK=1 keeps the working directory (settings, logs, samples, client output) afterwards.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build"
bursts=60000,200000
repeat=1
clients=read,stop,pauses,workstation,stock
dictionary=default
profile_dir=
flow_control=10
base_rate=32000
member=12345
branch=1
fix_trader=2001
workstation_user=1001
settle_s=5

usage() {
  cat <<'EOF'
usage: bench/fix_burst.sh [options]
  --build-dir DIR         build directory with bin/zem, bin/exchange_sim, bin/tws_client,
                          bin/fix_burst_client and bin/fix_echo_acceptor (default: build)
  --bursts LIST           burst sizes, trade confirmations for the one trader
                          (default 60000,200000)
  --repeat N              runs of each size and client, each on a fresh gateway (default 1)
  --clients LIST          of read, stop, pauses, workstation, stock
                          (default read,stop,pauses,workstation,stock)
  --dictionary PATH|none  FIX data dictionary of both acceptors (default: config/zem_fix42.xml
                          when it exists, else none); the sample FIX settings
                          (config/zem_fo_fix.cfg) give the other engine keys
  --profile DIR           perf record of the gateway in each read run, to DIR/N.read.RUN.perf.data
                          (the read rows then carry the cost of the recording)
EOF
}

list_of() {
  local option=$1 pattern=$2 word
  local -a words
  IFS=, read -r -a words <<<"$3"
  [ ${#words[@]} -ge 1 ] || { echo "fix_burst: $option takes a list" >&2; exit 2; }
  for word in "${words[@]}"; do
    [[ $word =~ ^($pattern)$ ]] || { echo "fix_burst: $option: not taken: $word" >&2; exit 2; }
  done
}
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || { usage >&2; exit 2; }; build_dir=$2; shift ;;
    --bursts) [ $# -ge 2 ] || { usage >&2; exit 2; }; list_of "$1" '[1-9][0-9]{0,6}' "$2"; bursts=$2; shift ;;
    --repeat)
      [ $# -ge 2 ] && [[ $2 =~ ^[1-9][0-9]?$ ]] || { echo "fix_burst: --repeat takes 1 to 99" >&2; exit 2; }
      repeat=$2; shift ;;
    --clients)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      list_of "$1" 'read|stop|pauses|workstation|stock' "$2"; clients=$2; shift ;;
    --dictionary) [ $# -ge 2 ] || { usage >&2; exit 2; }; dictionary=$2; shift ;;
    --profile) [ $# -ge 2 ] || { usage >&2; exit 2; }; profile_dir=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "fix_burst: unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
IFS=, read -r -a burst_list <<<"$bursts"
IFS=, read -r -a client_list <<<"$clients"

fail() { printf 'fix_burst: FAILED: %s\n' "$*" >&2; exit 1; }
[ -d "$build_dir" ] || fail "no build directory $build_dir"
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/bin"
for program in zem exchange_sim tws_client fix_burst_client fix_echo_acceptor; do
  [ -x "$bin/$program" ] || fail "$bin/$program is not built"
done
if [ -n "$profile_dir" ]; then
  command -v perf >/dev/null || fail "--profile needs perf"
  mkdir -p "$profile_dir" && profile_dir=$(cd "$profile_dir" && pwd) || fail "cannot make $profile_dir"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zem-fix-burst.XXXXXX")
bench_name=fix_burst
# shellcheck source=bench/bench_processes.sh
source "$root/bench/bench_processes.sh"
# shellcheck source=scripts/ports.sh
source "$root/scripts/ports.sh"
# shellcheck source=bench/bench_gateway.sh
source "$root/bench/bench_gateway.sh"
fix_engine_settings "$dictionary" on
comp_id="$fix_trader,$member,$branch"

now_ms() { local us=${EPOCHREALTIME/./}; echo $((us / 1000)); }

# rss_kb PID: the process's resident memory in kB (0 once it is gone).
rss_kb() {
  local key value=0 _
  { while read -r key value _; do [ "$key" = VmRSS: ] && break; done <"/proc/$1/status"; } 2>/dev/null || value=0
  echo "${value:-0}"
}

# watch_memory PID OUT STATS: every 20 ms "ms kB" of PID's resident memory to OUT; with STATS=1
# also a stats request to the simulator (sim_in) each time, whose time goes to OUT.stats. Runs,
# without a fork per sample, until it is stopped.
watch_memory() {
  local pid=$1 out=$2 stats=$3 tick now key value _
  mkfifo "$out.tick"
  exec {tick}<>"$out.tick"
  : >"$out.stats"
  while :; do
    now=${EPOCHREALTIME/./}
    now=$((now / 1000))
    value=0
    { while read -r key value _; do [ "$key" = VmRSS: ] && break; done <"/proc/$pid/status"; } 2>/dev/null || value=0
    printf '%s %s\n' "$now" "${value:-0}" >>"$out"
    if [ "$stats" = 1 ]; then
      printf 'stats\n' >&"$sim_in"
      printf '%s\n' "$now" >>"$out.stats"
    fi
    read -r -t 0.02 -u "$tick" _ || true
  done
}

# host_sent DIR: trade confirmations the simulator has sent so far, by its latest stats answer.
host_sent() {
  awk '/^answers:/ { n = 0; for (i = 2; i <= NF; i++) if ($i ~ /^20222=/) n = substr($i, 7) }
       END { print n + 0 }' "$1/sim.out" 2>/dev/null || echo 0
}

# cut_line DIR: the gateway's line that cut the FIX client, or nothing.
cut_line() {
  cat "$1"/logs/fix_network_handler_recv_thread_text.* 2>/dev/null |
    grep -m 1 "^[A-Za-z]*|Disconnecting FIX client of session \[FIX.4.2:ZEM->$comp_id\]" || true
}

# log_ms LINE: the local wall time of a gateway log line in ms since the epoch.
log_ms() {
  local stamp seconds
  stamp=$(printf '%s\n' "$1" | awk -F'|' '{ print $6 }')
  seconds=$(date -d "${stamp:4:20}" +%s) || return 1
  echo $((seconds * 1000 + 10#${stamp:25:3}))
}

# burst_and_watch KIND N DIR PID CLIENT COMMAND: the command to the simulator or acceptor (sim_in)
# starts the burst; the memory of PID is watched from then until settle_s after the stream has
# ended (and profiled until its end when asked). Writes DIR/figures: "base_kb peak_kb after_kb
# t0_ms end_ms".
burst_and_watch() {
  local kind=$1 n=$2 dir=$3 pid=$4 client=$5 command=$6
  local limit=$((60 + n / 1000)) stats=1 base t0 end_ms watcher done_sending profiler=
  [ "$kind" = stock ] && stats=0
  base=$(rss_kb "$pid")
  watch_memory "$pid" "$dir/memory" "$stats" &
  watcher=$!
  pids+=("$watcher")
  if [ -n "$profile_dir" ] && [ "$kind" = read ]; then
    perf record -q -e cpu-clock -F 999 --call-graph dwarf -p "$pid" -o "$profile_dir/${dir##*/}.perf.data" \
      >"$dir/perf.out" 2>&1 &
    profiler=$!
    pids+=("$profiler")
    sleep 0.5
  fi
  t0=$(now_ms)
  printf '%s\n' "$command" >&"$sim_in"
  local deadline=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ "$kind" = stock ]; then
      done_sending=$(grep -c "^burst $n sent" "$dir/echo.out" || true)
    else
      done_sending=$(($(host_sent "$dir") >= n ? 1 : 0))
    fi
    if [ "$done_sending" -ge 1 ]; then
      if ! kill -0 "$client" 2>/dev/null; then break; fi
      if [ "$kind" != workstation ] && [ "$kind" != stock ] && [ -n "$(cut_line "$dir")" ]; then break; fi
    fi
    sleep 0.05
  done
  end_ms=$(now_ms)
  [ "$SECONDS" -lt "$deadline" ] || echo "no end of the stream within $limit s" >"$dir/timeout"
  if [ -n "$profiler" ]; then
    kill -INT "$profiler" 2>/dev/null || true
    await_process "$profiler" 60 || stop_process "$profiler" 10 || true
  fi
  sleep "$settle_s"
  local after
  after=$(rss_kb "$pid")
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  # A client still waiting for the end of its connection goes now.
  process_status=0
  if kill -0 "$client" 2>/dev/null; then
    stop_process "$client" 10 || true
  else
    wait "$client" 2>/dev/null || process_status=$?
  fi
  echo "$process_status" >"$dir/client.status"
  local peak
  peak=$(awk -v t0="$t0" -v base="$base" '$1 >= t0 && $2 > peak { peak = $2 } END { print (peak > base ? peak : base) }' \
    "$dir/memory")
  echo "$base $peak $after $t0 $end_ms" >"$dir/figures"
}

# start_client KIND N DIR PORT: the client of the run, in the background; sets client.
start_client() {
  local kind=$1 n=$2 dir=$3 port=$4 limit=$((60 + $2 / 1000))
  if [ "$kind" = workstation ]; then
    "$bin/tws_client" --market FO --port "$port" --user "$workstation_user" --clients 1 --burst-listen "$n" \
      --drain-ms 20000 --ready-file "$dir/ready" >"$dir/client.out" 2>&1 &
  else
    local mode=$kind
    [ "$kind" = stock ] && mode="read"
    "$bin/fix_burst_client" --port "$port" --sender "$comp_id" --mode "$mode" --expect "$n" \
      --ready-file "$dir/ready" --timeline "$dir/timeline" --max-seconds "$limit" >"$dir/client.out" 2>&1 &
  fi
  client=$!
  pids+=("$client")
  local deadline=$((SECONDS + 30))
  while [ ! -e "$dir/ready" ]; do
    if ! kill -0 "$client" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$dir/client.out" >&2
      fail "$kind client for $n: not ready (see above)"
    fi
    sleep 0.05
  done
}

# run_gateway KIND N RUN: the burst through a fresh gateway to one client.
run_gateway() {
  local kind=$1 n=$2 dir="$work/$2.$1.$3" fix_port user=$fix_trader port
  mkdir -p "$dir"
  fix_port=$(free_port) || fail "no free port"
  fix_settings "$dir/fix.cfg" "$fix_port" "$dir/fix" "$comp_id"
  fed=1 start_sim "$dir"
  start_zem "$dir" "$dir/fix.cfg"
  wait_until 20 "gateway FIX port" "$zem_pid" listening "$fix_port"
  port=$fix_port
  if [ "$kind" = workstation ]; then
    user=$workstation_user
    port=$zem_port
  fi
  start_client "$kind" "$n" "$dir" "$port"
  burst_and_watch "$kind" "$n" "$dir" "$zem_pid" "$client" "burst $n $user"
  stop_all
}

# run_stock N RUN: the stock acceptor's burst to a reading client.
run_stock() {
  local n=$1 dir="$work/$1.stock.$2" port acceptor
  mkdir -p "$dir"
  port=$(free_port) || fail "no free port"
  fix_settings "$dir/fix.cfg" "$port" "$dir/fix" "$comp_id"
  mkfifo "$dir/echo.in"
  exec {sim_in}<>"$dir/echo.in"
  "$bin/fix_echo_acceptor" --settings "$dir/fix.cfg" <"$dir/echo.in" >"$dir/echo.out" 2>&1 &
  acceptor=$!
  pids+=("$acceptor")
  wait_until 20 "stock acceptor start" "$acceptor" listening "$port"
  start_client stock "$n" "$dir" "$port"
  burst_and_watch stock "$n" "$dir" "$acceptor" "$client" "burst $n"
  stop_all
}

# summarize KIND N RUN: one line of the table's figures to DIR/row:
# peak_mb after_mb host_s reports per_s bytes_per_report cut_s conn_kib queue_kib client_by_cut host_by_cut status
summarize() {
  local kind=$1 n=$2 dir="$work/$2.$1.$3" line cut_ms=
  read -r base peak after t0 end_ms <"$dir/figures"
  line=$(cut_line "$dir")
  [ -z "$line" ] || cut_ms=$(log_ms "$line") || cut_ms=
  local reports per_s result client_status size=-
  client_status=$(cat "$dir/client.status")
  if [ "$kind" = workstation ]; then
    reports=$(awk '/^clients / { print $6 }' "$dir/client.out")
    per_s=$(awk '/^elapsed / { print $5 }' "$dir/client.out")
    result=$([ "$client_status" = 0 ] && echo complete || echo "status_$client_status")
  else
    result=$(awk '/^result / { print $2 }' "$dir/client.out")
    reports=$(awk '/^result / { print $4 }' "$dir/client.out")
    per_s=$(awk '/^result / { print $NF }' "$dir/client.out")
    size=$(awk '/^result / && $4 > 0 { printf "%.0f", $10 / $4 }' "$dir/client.out")
  fi
  reports=${reports:-0}
  per_s=${per_s:-0}
  result=${result:-none}
  # When the host (or the stock acceptor) had sent everything, and what it had sent by the cut.
  local host_s=- host_by_cut=- client_by_cut=- conn=- queue=- cut_s=-
  if [ "$kind" = stock ]; then
    host_s=$(awk '/^burst [0-9]+ sent/ && $NF == "s" { printf "%.2f\n", $(NF - 1) }' "$dir/echo.out")
    host_s=${host_s:--}
  else
    read -r host_s host_by_cut < <(awk -v n="$n" -v t0="$t0" -v cut="${cut_ms:-0}" '
      FILENAME == ARGV[1] { at[++k] = $1; next }
      /^answers:/ {
        sent = 0; for (i = 2; i <= NF; i++) if ($i ~ /^20222=/) sent = substr($i, 7) + 0
        if (++j > k) next
        if (done == "" && sent >= n) done = sprintf("%.2f", (at[j] - t0) / 1000)
        if (cut > 0 && at[j] <= cut) by_cut = sent
      }
      END { print (done == "" ? "-" : done), (cut > 0 ? by_cut + 0 : "-") }' "$dir/memory.stats" "$dir/sim.out")
  fi
  if [ -n "$cut_ms" ]; then
    cut_s=$(awk -v c="$cut_ms" -v t="$t0" 'BEGIN { printf "%.2f", (c - t) / 1000 }')
    conn=$(printf '%s\n' "$line" | awk '{ if (match($0, /\]: \[[0-9]+\] bytes wait/)) print int(substr($0, RSTART + 4) / 1024); else print "-" }')
    # The queue counted ("and [M] more in"), or said as not counted ("([M] more in ..., not counted"): M*.
    queue=$(printf '%s\n' "$line" | awk '{
      if (match($0, /and \[[0-9]+\] more in/)) print int(substr($0, RSTART + 5) / 1024)
      else if (match($0, /\(\[[0-9]+\] more in/)) print int(substr($0, RSTART + 2) / 1024) "*"
      else print 0 }')
    client_by_cut=0
    [ ! -s "$dir/timeline" ] || client_by_cut=$(awk -v c="$cut_ms" '$1 <= c { n = $2 } END { print n + 0 }' "$dir/timeline")
  fi
  local status=ok
  if [ -e "$dir/timeout" ]; then
    status="FAILED:$(tr ' ' _ <"$dir/timeout")"
  elif [ "$kind" != stock ] && [ "$host_s" = - ]; then
    status="FAILED:host_sent_$(host_sent "$dir")_of_$n"
  else
    case "$kind" in
      read | stock | workstation)
        if [ -n "$cut_ms" ]; then status=FAILED:cut
        elif [ "$result" != complete ] || [ "$reports" != "$n" ]; then status="FAILED:$result"; fi ;;
      stop)
        if [ -z "$cut_ms" ]; then status=FAILED:not_cut
        elif [[ $queue == *"*" ]]; then status=FAILED:queue_not_counted; fi ;;
      pauses)
        if [ -n "$cut_ms" ]; then status="ok(cut)"
        elif [ "$result" != complete ] || [ "$reports" != "$n" ]; then status="FAILED:$result"; fi ;;
    esac
  fi
  if [ "$kind" = stop ]; then per_s=-; size=-; fi
  awk -v b="$base" -v p="$peak" -v a="$after" 'BEGIN { printf "%.1f %.1f ", (p - b) / 1024, (a - b) / 1024 }' \
    >"$dir/row"
  echo "$host_s $reports $per_s ${size:--} $cut_s $conn $queue $client_by_cut $host_by_cut $status" >>"$dir/row"
}

wanted() { [[ ",$clients," == *",$1,"* ]]; }
echo "fix_burst: bursts $bursts for trader $fix_trader (workstation user $workstation_user); clients $clients;" \
  "$repeat run(s) each; flow control $flow_control, host base rate $base_rate; dictionary: $engine_dictionary"
for n in "${burst_list[@]}"; do
  for ((run = 1; run <= repeat; run++)); do
    for kind in "${client_list[@]}"; do
      if [ "$kind" = stock ]; then run_stock "$n" "$run"; else run_gateway "$kind" "$n" "$run"; fi
      summarize "$kind" "$n" "$run"
    done
  done
done

printf '\n%-7s %-11s %3s %9s %9s %7s %8s %8s %6s %7s %16s %15s  %s\n' burst client run "RSS+peak" \
  "RSS+${settle_s}s" "sent s" reports "per s" B/rep "cut s" "waited KiB" "by cut got/sent" status
printf '%-7s %-11s %3s %9s %9s %7s %8s %8s %6s %7s %16s %15s\n' "" "" "" MB MB "" "" "" "" "" "conn/queue" ""
failed=0
for n in "${burst_list[@]}"; do
  for ((run = 1; run <= repeat; run++)); do
    for kind in "${client_list[@]}"; do
      read -r peak after host_s reports per_s size cut_s conn queue got sent status <"$work/$n.$kind.$run/row"
      waited=-
      [ "$conn" = - ] || waited="$conn/$queue"
      by_cut=-
      [ "$got" = - ] || by_cut="$got/$sent"
      printf '%-7s %-11s %3s %9s %9s %7s %8s %8s %6s %7s %16s %15s  %s\n' "$n" "$kind" "$run" "$peak" \
        "$after" "$host_s" "$reports" "$per_s" "$size" "$cut_s" "$waited" "$by_cut" "$status"
      [[ $status == ok* ]] || failed=1
    done
  done
done
cat <<EOF
RSS+: the gateway's resident memory (the stock acceptor's in the stock row) above its level before
  the burst, at its peak and ${settle_s} s after the stream ended; sent s: when the host (the stock
  acceptor) had sent the whole burst, from its start; reports: what the client got (stop: what
  was left in its receive buffer at the cut); per s: reports a second from the client's first to
  its last (workstation: from the host's first send); B/rep: bytes a report on the wire; cut s:
  the gateway's log line that cut the client, from the burst's start; waited: what that line says
  waited at the connection and in the gateway's queue (* not counted: its connection had taken
  16 KiB, or all it was offered, within the second before); by cut: the reports the client had
  got and the host had sent by then
EOF
if wanted read && wanted stock; then
  echo
  for n in "${burst_list[@]}"; do
    for ((run = 1; run <= repeat; run++)); do
      read -r _ _ _ _ gateway_rate _ <"$work/$n.read.$run/row"
      read -r _ _ _ _ stock_rate _ <"$work/$n.stock.$run/row"
      awk -v n="$n" -v run="$run" -v g="$gateway_rate" -v s="$stock_rate" 'BEGIN {
        printf "ratio read/stock %-7s run %s: reports a second %s (%s / %s)\n", n, run,
          (s > 0 ? sprintf("%.2f", g / s) : "n/a"), g, s }'
    done
  done
fi
[ "$failed" -eq 0 ] || fail "a run failed (see the status column)"
