#!/usr/bin/env bash
# Soak of the gateway at the host link's ceiling: trader workstations in a closed loop that offers
# more than the link's rate, FIX clients at a few hundred orders a second each, for N minutes,
# against the simulated exchange on loopback, with binary logging on as in production. Every K
# minutes the host link is dropped (the exchange closes it; with --refuse-signon S it then refuses
# the box sign-on for S seconds), and half-way between two drops one workstation process is killed
# and started again on the same users. The gateway's RSS, threads,
# open files and log directory are sampled every window (10 s).
#
#   bench/soak.sh [--build-dir DIR] [--minutes N] [--fault-every K] [options]
#
# Prints a live line per window, then a table of the windows and the end counts. Exits non-zero on
# a doubled answer, an order left unanswered outside a fault, a frame fault or unmatched answer, an
# "Abnormal State" event of the gateway, memory that keeps growing, a program that ended early, or
# one that did not end in time: a load tool still running the grace time past its run time and
# drain, the gateway or the simulator still there the grace time after it was told to stop. Such
# a program is stopped (SIGTERM, SIGKILL after the grace time), so the run always ends.
# Orders in flight at a fault are excused: a window that overlaps the span from a fault to the
# answer time-out plus 5 s after it may hold unanswered orders. Memory keeps growing when the RSS
# median of the last third of the samples (the first 30 s left out) lies more than 10% + 8 MB
# above the middle third's and the last third still rises (second half above first half).
# KEEP_WORK=1 keeps the working directory (configuration, logs, raw reports) for a look afterwards.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build"
minutes=30
fault_every=5
seconds=
window=10
ws_processes=4
ws_clients=4
ws_window=8
fix_sessions=2
fix_rate=300
flow_control=10
base_rate=32767
binary_logging=TRUE
refuse_signon=0
answer_timeout_ms=10000
log_budget_gb=0
drain=15
grace=60

usage() {
  cat <<'EOF'
usage: bench/soak.sh [options]
  --build-dir DIR        build directory with bin/zem, bin/exchange_sim, bin/tws_client and
                         bin/fix_load (default: build; a Release build gives the ceiling)
  --minutes N            length of the run (default 30)
  --fault-every K        minutes between two host link drops; a workstation is killed half-way
                         between them (default 5; 0: no faults)
  --seconds S            length in seconds instead (short trials)
  --window S             report window and sampling interval in seconds (default 10)
  --ws-processes N       tws_client processes (default 4)
  --ws-clients N         workstations per process, closed loop (default 4)
  --ws-window N          outstanding orders per workstation (default 8)
  --fix-sessions N       FIX sessions, one fix_load process (default 2)
  --fix-rate R           orders per second of each FIX session (default 300)
  --flow-control N       the gateway's FLOW_CONTROL_COUNT (default 10)
  --base-rate N          the host link's rate a second granted by the exchange (default 32767)
  --binary-logging on|off  the gateway's binary logs (default on)
  --refuse-signon S      after each host link drop the exchange refuses the box sign-on for S
                         seconds (default 0)
  --log-budget GB        once the logs take more than GB, each binary log being written is
                         emptied whenever it holds more than 256 MB (the gateway appends on, so
                         it writes as before) and its bytes counted: for runs longer than the
                         disk holds (default 0: never)
  --drain S              seconds the load tools wait for late answers once nothing moves
                         (default 15)
  --grace S              seconds a program is given past its end before it is stopped and the run
                         fails: a load tool past its run time and drain, the gateway after
                         SIGTERM, the simulator after its quit command (default 60)
EOF
}

number() { [[ $2 =~ ^[0-9]+$ ]] || { echo "soak: $1 needs a number" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || { usage >&2; exit 2; }; build_dir=$2; shift ;;
    --minutes) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; minutes=$2; shift ;;
    --fault-every) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; fault_every=$2; shift ;;
    --seconds) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; seconds=$2; shift ;;
    --window) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; window=$2; shift ;;
    --ws-processes) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; ws_processes=$2; shift ;;
    --ws-clients) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; ws_clients=$2; shift ;;
    --ws-window) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; ws_window=$2; shift ;;
    --fix-sessions) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; fix_sessions=$2; shift ;;
    --fix-rate) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; fix_rate=$2; shift ;;
    --flow-control) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; flow_control=$2; shift ;;
    --base-rate) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; base_rate=$2; shift ;;
    --refuse-signon) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; refuse_signon=$2; shift ;;
    --log-budget) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; log_budget_gb=$2; shift ;;
    --drain) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; drain=$2; shift ;;
    --grace) [ $# -ge 2 ] || { usage >&2; exit 2; }; number "$1" "$2"; grace=$2; shift ;;
    --binary-logging)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      case "$2" in
        on) binary_logging=TRUE ;;
        off) binary_logging=FALSE ;;
        *) echo "soak: --binary-logging takes on or off" >&2; exit 2 ;;
      esac
      shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "soak: unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
duration=${seconds:-$((minutes * 60))}
fault_s=$((fault_every * 60))
[ "$duration" -ge "$((2 * window))" ] || { echo "soak: the run needs two windows at least" >&2; exit 2; }
[ "$window" -ge 1 ] || { echo "soak: --window takes 1 or more" >&2; exit 2; }
# Users: workstation process p signs on 1001 + 10p upward, FIX sessions 2001 upward; the simulator
# takes 64 users a box.
[ "$ws_processes" -ge 1 ] && [ "$ws_clients" -ge 1 ] && [ "$ws_clients" -le 10 ] ||
  { echo "soak: --ws-processes takes 1 or more, --ws-clients 1 to 10" >&2; exit 2; }
[ "$fix_sessions" -ge 1 ] && [ "$fix_rate" -ge 1 ] || { echo "soak: FIX sessions and rate take 1 or more" >&2; exit 2; }
[ $((ws_processes * ws_clients + fix_sessions)) -le 64 ] || { echo "soak: more than 64 users" >&2; exit 2; }
[ "$base_rate" -ge 1 ] && [ "$base_rate" -le 32767 ] || { echo "soak: --base-rate takes 1 to 32767" >&2; exit 2; }
[ "$drain" -ge 1 ] && [ "$grace" -ge 1 ] || { echo "soak: --drain and --grace take 1 or more" >&2; exit 2; }

fail() { printf 'soak: FAILED: %s\n' "$*" >&2; exit 1; }
[ -d "$build_dir" ] || fail "no build directory $build_dir"
build_dir=$(cd "$build_dir" && pwd)
bin="$build_dir/bin"
for program in zem exchange_sim tws_client fix_load; do
  [ -x "$bin/$program" ] || fail "$bin/$program is not built"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zem-soak.XXXXXX")
free_gb() { df -Pk "$work" | awk 'NR == 2 { printf "%d", $4 / 1024 / 1024 }'; }
# Binary logs take about 1.5 KB an order; the run stops when less than 2 GB stay free.
if [ "$binary_logging" = TRUE ] && [ "$(free_gb)" -lt $((base_rate * duration * 15 / 10 / 1024 / 1024)) ]; then
  echo "soak: $work has $(free_gb) GB free; logs at the full host link rate would take" \
    "$((base_rate * duration * 15 / 10 / 1024 / 1024)) GB (TMPDIR elsewhere, --log-budget, or --binary-logging off)" >&2
fi

bench_name=soak
stop_signal=KILL
# shellcheck source=bench/bench_processes.sh
source "$root/bench/bench_processes.sh"
forget() {
  local kept=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
}
reap() { wait "$1" 2>/dev/null || true; forget "$1"; }
sim_pid=
zem_pid=

# shellcheck source=scripts/ports.sh
source "$root/scripts/ports.sh"
now_ms() { date +%s%3N; }

# The simulated gateway router and trading host, fed commands through a fifo.
mkfifo "$work/sim.in"
exec {sim_in}<>"$work/sim.in"
"$bin/exchange_sim" --market FO --port 0 --port-file "$work/sim.port" --max-users 64 --base-rate "$base_rate" \
  <"$work/sim.in" >"$work/sim.out" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
wait_until 20 "simulator start" "$sim_pid" test -s "$work/sim.port"
sim_port=$(head -n 1 "$work/sim.port")

# The gateway: the sample FO configuration and the sample FIX settings with one session per FIX user.
zem_port=$(free_port) || fail "no free port"
interactive=$(free_port) || fail "no free port"
realtime=$(free_port) || fail "no free port"
fix_port=$(free_port) || fail "no free port"
member=12345
mkdir -p "$work/fix/store" "$work/fix/log"
{
  awk -v port="$fix_port" -v dir="$work/fix" -v dictionary="$root/config/zem_fix42.xml" '
    BEGIN { v["SocketAcceptPort"] = port; v["FileStorePath"] = dir "/store"; v["FileLogPath"] = dir "/log"
            v["DataDictionary"] = dictionary; v["NicIpAddress"] = "127.0.0.1" }
    /^\[SESSION\]/ || /^#BeginSession/ { exit }
    { key = $0; sub(/=.*/, "", key); if (key in v) print key "=" v[key]; else print }
  ' "$root/config/zem_fo_fix.cfg"
  for ((i = 0; i < fix_sessions; i++)); do
    printf '\n[SESSION]\nTargetCompID=%s,%s,1\n' $((2001 + i)) "$member"
  done
} >"$work/fix.cfg"
zem_config "$work/zem" "$zem_port" "$interactive" "$realtime" "$sim_port" "FLOW_CONTROL_COUNT=$flow_control" \
  "SYSTEM_BINARY_LOGGING_ENABLED=$binary_logging" "FIX_CONFIG_FILE_PATH=$work/fix.cfg" "BROKER_ID=$member"
(cd "$work/zem" && exec "$bin/zem" -c "$work/zem/zem.cfg" </dev/null >"$work/zem/zem.out" 2>&1) &
zem_pid=$!
pids+=("$zem_pid")
wait_until 30 "gateway start" "$zem_pid" listening "$zem_port"
wait_until 30 "gateway FIX port" "$zem_pid" listening "$fix_port"

echo "soak: ${duration} s; $ws_processes x $ws_clients workstations with $ws_window outstanding each;" \
  "$fix_sessions FIX sessions at $fix_rate/s each; host link rate $base_rate/s; flow control $flow_control;" \
  "binary logging $binary_logging; faults every $fault_every min; windows of $window s; gateway pid $zem_pid"

t0=$(now_ms)
# ws_start SLOT SECONDS: workstation process SLOT for SECONDS; generation g > 0 numbers its orders
# above those of the processes before it on the same users.
declare -a ws_pid ws_generation
ws_start() {
  local slot=$1 length=$2 g=${ws_generation[$1]:-0}
  "$bin/tws_client" --market FO --port "$zem_port" --broker "$member" --load --duration "$length" \
    --report-every "$window" --reconnect --answer-timeout-ms "$answer_timeout_ms" --clients "$ws_clients" \
    --window "$ws_window" --user $((1001 + 10 * slot)) --first-reference $((g * 100000000 + 1)) \
    --drain-ms $((drain * 1000)) </dev/null >"$work/ws.$slot.$g.out" 2>&1 &
  ws_pid[slot]=$!
  pids+=("$!")
}
for ((p = 0; p < ws_processes; p++)); do ws_generation[p]=0; ws_start "$p" "$duration"; done
"$bin/fix_load" --port "$fix_port" --member "$member" --branch 1 --trader 2001 --sessions "$fix_sessions" \
  --rate $((fix_rate * fix_sessions)) --duration "$duration" --report-every "$window" \
  --answer-timeout-ms "$answer_timeout_ms" --drain-ms $((drain * 1000)) --dictionary "$root/config/zem_fix42.xml" \
  --setting ValidateFieldsOutOfOrder=Y --setting ValidateFieldsHaveValues=N \
  --setting ValidateUserDefinedFields=N --setting AllowUnknownMsgFields=Y </dev/null >"$work/fix.out" 2>&1 &
fix_pid=$!
pids+=("$fix_pid")

# Bytes of binary log emptied under --log-budget, counted in the log figures.
trimmed=0
# Once the log directory has held more than the budget, empties each binary log being written
# that holds more than trim_bytes. Small pieces: emptying a file drops its pages from the cache
# under the file's lock, and the gateway's writes to it wait meanwhile (gigabytes at once stall it
# for seconds).
trim_bytes=$((256 * 1024 * 1024))
trimming=
trim_logs() {
  local file size done=1
  [ "$log_budget_gb" -gt 0 ] || return 1
  [ -n "$trimming" ] || [ "$1" -gt $((log_budget_gb * 1000000000)) ] || return 1
  trimming=1
  for file in "$work"/zem/logs/*.current.*; do
    case "$file" in *_text.*) continue ;; esac
    [ -f "$file" ] || continue
    size=$(stat -c %s "$file") || continue
    [ "$size" -gt "$trim_bytes" ] || continue
    truncate -s 0 "$file" && trimmed=$((trimmed + size)) && done=0
  done
  return $done
}
# sample: one line of the gateway's figures to $work/samples: time, RSS kB, threads, open files,
# bytes of log written.
sample() {
  local rss threads fds logs
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$zem_pid/status" 2>/dev/null) || return 0
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$zem_pid/status" 2>/dev/null) || return 0
  fds=$(find "/proc/$zem_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  logs=$(du -sb "$work/zem/logs" 2>/dev/null | awk '{ print $1 }')
  if trim_logs "${logs:-0}"; then logs=$(du -sb "$work/zem/logs" 2>/dev/null | awk '{ print $1 }'); fi
  logs=$((${logs:-0} + trimmed))
  [ -n "$rss" ] || return 0
  printf '%s %s %s %s %s\n' "$(now_ms)" "$rss" "$threads" "$fds" "${logs:-0}" >>"$work/samples"
  printf 'soak: %4d s  gateway rss %d MB, %d threads, %d open files, logs %.2f GB\n' \
    $(($(now_ms) / 1000 - t0 / 1000)) $((rss / 1024)) "$threads" "$fds" "$(echo "${logs:-0}" | awk '{ print $1 / 1e9 }')"
}
fault() {
  printf '%s %s\n' "$(now_ms)" "$1" >>"$work/faults"
  printf 'soak: %4d s  fault: %s\n' $(($(now_ms) / 1000 - t0 / 1000)) "$1"
}

: >"$work/faults"
next_sample=$window
next_drop=$fault_s
next_kill=$((fault_s / 2))
accept_at=
victim=0
[ "$fault_s" -gt 0 ] || { next_drop=$((duration + 1)); next_kill=$((duration + 1)); }
while :; do
  elapsed=$((($(now_ms) - t0) / 1000))
  [ "$elapsed" -lt "$duration" ] || break
  kill -0 "$zem_pid" 2>/dev/null || fail "the gateway ended (see $work/zem/zem.out)"
  [ "$(free_gb)" -ge 2 ] || fail "less than 2 GB free on the disk of $work: stopped"
  if [ "$elapsed" -ge "$next_sample" ]; then
    sample
    next_sample=$((next_sample + window))
  fi
  if [ "$elapsed" -ge "$next_drop" ]; then
    if [ "$refuse_signon" -gt 0 ]; then
      printf 'refuse box=16001\n' >&"$sim_in"
      accept_at=$((elapsed + refuse_signon))
    fi
    printf 'close\n' >&"$sim_in"
    fault "host link dropped${accept_at:+, the box sign-on refused for $refuse_signon s}"
    next_drop=$((next_drop + fault_s))
  fi
  if [ -n "$accept_at" ] && [ "$elapsed" -ge "$accept_at" ]; then
    printf 'refuse box=0\n' >&"$sim_in"
    accept_at=
  fi
  if [ "$elapsed" -ge "$next_kill" ]; then
    if [ $((duration - elapsed)) -gt "$window" ]; then
      kill -KILL "${ws_pid[victim]}" 2>/dev/null || true
      reap "${ws_pid[victim]}"
      fault "workstation process $victim killed and started again"
      ws_generation[victim]=$((ws_generation[victim] + 1))
      ws_start "$victim" $((duration - elapsed))
      victim=$(((victim + 1) % ws_processes))
    fi
    next_kill=$((next_kill + fault_s))
  fi
  sleep 0.5
done

# The load tools drain and end by themselves, the grace time after the run's end and the drain at
# the latest; one still running then is stopped.
load_failed=
load_deadline=$((t0 / 1000 + duration + drain + grace))
# finish_load PID WHAT OUTPUT: reaps the load tool, stopped past load_deadline; a failure goes into
# load_failed.
finish_load() {
  local left=$((load_deadline - $(now_ms) / 1000))
  if ! await_process "$1" $((left > 0 ? left : 0)); then
    stop_process "$1" "$grace" || true
    load_failed+=" $2 (still running $grace s past its run time and drain: stopped, status $process_status, $3)"
  elif [ "$process_status" != 0 ]; then
    load_failed+=" $2 (status $process_status, $3)"
  fi
  forget "$1"
}
for ((p = 0; p < ws_processes; p++)); do
  finish_load "${ws_pid[p]}" "workstation process $p" "ws.$p.${ws_generation[p]}.out"
done
finish_load "$fix_pid" fix_load fix.out
sample
kill -0 "$zem_pid" 2>/dev/null || fail "the gateway ended (see $work/zem/zem.out)"
# The orderly stop flushes and renames every log.
stopped_late=
stop_process "$zem_pid" "$grace" || stopped_late+=" the gateway still there $grace s after SIGTERM: killed;"
forget "$zem_pid"
zem_status=$process_status
printf 'quit\n' >&"$sim_in"
if ! await_process "$sim_pid" "$grace"; then
  stop_process "$sim_pid" "$grace" || true
  stopped_late+=" the simulator still there $grace s after its quit command: stopped;"
fi
forget "$sim_pid"
abnormal=$(cat "$work"/zem/logs/*_text.* 2>/dev/null | grep -c "ZEM application is in Abnormal State" || true)

# The table: the window lines of every load process put in the run's windows by their end time.
for f in "$work"/ws.*.out; do sed 's/^window /window ws /' "$f"; done >"$work/windows"
sed 's/^window /window fix /' "$work/fix.out" >>"$work/windows"
awk -v t0="$t0" -v window="$window" -v excuse_ms=$((answer_timeout_ms + 5000)) \
    -v abnormal="$abnormal" -v zem_status="$zem_status" -v load_failed="$load_failed" \
    -v stopped_late="$stopped_late" '
  function field(name,   i, kv) {
    for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] }
    return 0
  }
  function median(a, from, to,   n, i, j, t, b) {
    n = 0
    for (i = from; i <= to; i++) b[++n] = a[i]
    for (i = 2; i <= n; i++) { t = b[i]; for (j = i - 1; j >= 1 && b[j] > t; j--) b[j + 1] = b[j]; b[j + 1] = t }
    return n == 0 ? 0 : (n % 2 ? b[(n + 1) / 2] : (b[n / 2] + b[n / 2 + 1]) / 2)
  }
  FILENAME ~ /faults$/ { fault_at[++faults] = $1; what = $0; sub(/^[0-9]+ /, "", what)
                         fault_row[int(($1 - t0) / 1000 / window) + 1] = (what ~ /^host/ ? "link" : "ws"); next }
  FILENAME ~ /samples$/ { row = int(($1 - t0) / 1000 / window); if (row < 1) row = 1
                          rss[row] = $2; thr[row] = $3; fds[row] = $4; logs[row] = $5
                          sample_rss[++samples] = $2; sample_t[samples] = $1; last_logs = $5; next }
  FILENAME ~ /windows$/ && /^window / {
    kind = $2
    end_ms = field("end") * 1000; len_ms = field("seconds") * 1000
    row = int((end_ms - t0 + 500) / 1000 / window); if (row < 1) row = 1
    if (row > rows) rows = row
    for (k = 1; k <= 5; k++) { v[kind, row, names[k]] += field(names[k]); total[kind, names[k]] += field(names[k]) }
    total[kind, "late"] += field("late"); total[kind, "closes"] += field("closes")
    if (field("p50_us") > p50[kind, row]) p50[kind, row] = field("p50_us")
    if (field("p99_us") > p99[kind, row]) p99[kind, row] = field("p99_us")
    if (field("unanswered") > 0) {
      excused = 0
      for (f = 1; f <= faults; f++)
        if (end_ms >= fault_at[f] && end_ms - len_ms <= fault_at[f] + excuse_ms) excused = 1
      if (excused) total[kind, "excused"] += field("unanswered")
      else { total[kind, "outside"] += field("unanswered"); outside_row[row] = 1 }
    }
    next
  }
  /^unanswered .* back within / { back = $NF == "ms" ? $(NF - 1) : $NF; if (back + 0 > back_max) back_max = back + 0
                                  reconnects += $10 }
  # Prints the windows grouped by n: counts summed, p50 and p99 the highest of the group, the
  # figures of the gateway from its last sample.
  function table(n,   first, last, r, k, kind, name, sum, high50, high99, mark, gauges) {
    printf "\n%6s | %8s %8s %6s %6s %4s %8s %8s | %6s %6s %5s %5s %4s %8s %8s | %6s %4s %5s %7s  %s\n",
      "time s", "ws sent", "answered", "refus", "unans", "dbl", "p50 us", "p99 us",
      "fix", "answ", "refus", "unans", "dbl", "p50 us", "p99 us", "rss MB", "thr", "files", "logs GB", "fault"
    for (first = 1; first <= rows; first += n) {
      last = first + n - 1 > rows ? rows : first + n - 1
      split("", sum); split("", high50); split("", high99)
      mark = ""; gauges = sprintf("%6s %4s %5s %7s", "-", "-", "-", "-")
      for (r = first; r <= last; r++) {
        for (k = 1; k <= 10; k++) {
          kind = k <= 5 ? "ws" : "fix"; name = names[(k - 1) % 5 + 1]
          sum[kind, name] += v[kind, r, name]
        }
        for (k = 1; k <= 2; k++) {
          kind = k == 1 ? "ws" : "fix"
          if (p50[kind, r] > high50[kind]) high50[kind] = p50[kind, r]
          if (p99[kind, r] > high99[kind]) high99[kind] = p99[kind, r]
        }
        if (r in fault_row) mark = mark fault_row[r] " "
        if (r in outside_row) mark = mark "UNANSWERED "
        if (r in rss)
          gauges = sprintf("%6d %4s %5s %7.2f", rss[r] / 1024, thr[r], fds[r], logs[r] / 1e9)
      }
      printf "%6d | %8d %8d %6d %6d %4d %8.0f %8.0f | %6d %6d %5d %5d %4d %8.0f %8.0f | %s  %s\n",
        last * window, sum["ws", "sent"], sum["ws", "answered"], sum["ws", "refused"], sum["ws", "unanswered"],
        sum["ws", "doubled"], high50["ws"], high99["ws"], sum["fix", "sent"], sum["fix", "answered"],
        sum["fix", "refused"], sum["fix", "unanswered"], sum["fix", "doubled"], high50["fix"], high99["fix"],
        gauges, mark
    }
  }
  BEGIN { split("sent answered refused unanswered doubled", names, " ") }
  END {
    table(1)
    if (rows >= 60 && window < 60) {
      printf "\nper minute (p50 and p99 the highest of its windows):"
      table(int(60 / window))
    }
    failed = ""
    for (k = 1; k <= 2; k++) {
      kind = k == 1 ? "ws" : "fix"
      printf "%s: sent %d answered %d refused %d (%.2f%%) unanswered %d (%d at faults, %d outside) doubled %d late %d closes %d\n",
        kind == "ws" ? "workstations" : "FIX clients", total[kind, "sent"], total[kind, "answered"],
        total[kind, "refused"], total[kind, "answered"] ? 100 * total[kind, "refused"] / total[kind, "answered"] : 0,
        total[kind, "unanswered"], total[kind, "excused"], total[kind, "outside"], total[kind, "doubled"],
        total[kind, "late"], total[kind, "closes"]
      if (total[kind, "doubled"] > 0) failed = failed " doubled answers;"
      if (total[kind, "outside"] > 0) failed = failed " orders unanswered outside a fault;"
    }
    orders = total["ws", "sent"] + total["fix", "sent"]
    printf "clients signed on again %d times after a close (processes not killed), within %.1f ms at the longest\n",
      reconnects, back_max
    if (orders > 0 && last_logs > 0)
      printf "gateway logs: %.2f GB for %d orders, %.0f bytes an order, %.1f GB an hour at this rate\n",
        last_logs / 1e9, orders, last_logs / orders, last_logs / 1e9 * 3600000 / (sample_t[samples] - t0)
    # Memory: the first 30 s left out, then thirds.
    first = 1; while (first <= samples && sample_t[first] - t0 < 30000) first++
    n = samples - first + 1
    if (n >= 9) {
      third = int(n / 3)
      m2 = median(sample_rss, first + third, first + 2 * third - 1)
      m3 = median(sample_rss, first + 2 * third, samples)
      half = int((samples - first - 2 * third + 1) / 2)
      rising = median(sample_rss, samples - half + 1, samples) > median(sample_rss, first + 2 * third, first + 2 * third + half - 1)
      growing = m3 > m2 * 1.10 + 8192 && rising
      printf "gateway RSS: middle third %.0f MB, last third %.0f MB%s\n", m2 / 1024, m3 / 1024,
        growing ? ", still rising: memory keeps growing" : ""
      if (growing) failed = failed " memory keeps growing;"
    } else {
      printf "gateway RSS: too few samples to judge growth\n"
    }
    printf "\"Abnormal State\" events: %d; gateway exit status %s\n", abnormal, zem_status
    if (abnormal > 0) failed = failed " \"Abnormal State\" events;"
    if (zem_status != 19) failed = failed " the gateway did not stop in order;"
    if (load_failed != "") failed = failed " load tools failed:" load_failed ";"
    failed = failed stopped_late
    if (failed != "") { printf "soak: FAILED:%s\n", failed; exit 1 }
    printf "soak: passed\n"
  }
' "$work/faults" "$work/samples" "$work/windows" "$work"/ws.*.out "$work/fix.out"
