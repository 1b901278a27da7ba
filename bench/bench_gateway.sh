# shellcheck shell=bash
# The gateway and FIX acceptor set-up of the FIX benchmark scripts (sourced, not run): the engine
# settings both acceptors take, a FIX settings file and the gateway (against the simulated exchange
# of bench/bench_processes.sh's start_sim). The script sets root, bin and work, defines fail, and
# sources bench/bench_processes.sh and scripts/ports.sh before it calls these.

# fix_engine_settings DICTIONARY NODELAY: the engine settings of both acceptors in
# acceptor_settings: the [DEFAULT] keys of the sample FIX settings (store, log, validation, ...)
# less the ones set per run, the dictionary (default: config/zem_fix42.xml when it exists; none
# turns validation off) and SocketNodelay (on or off). The dictionary and its Validate* keys go to
# load_settings as fix_load options as well.
fix_engine_settings() {
  local dictionary=$1 nodelay=$2 sample="$root/config/zem_fo_fix.cfg" line
  if [ "$dictionary" = default ]; then
    dictionary=none
    [ -f "$root/config/zem_fix42.xml" ] && dictionary="$root/config/zem_fix42.xml"
  fi
  acceptor_settings=()
  if [ -f "$sample" ]; then
    while IFS= read -r line; do acceptor_settings+=("$line"); done < <(
      awk '/^\[/ { section = toupper($0); next }
           section == "[DEFAULT]" && /^[A-Za-z]+=/ {
             sub(/\r$/, ""); key = $0; sub(/=.*/, "", key)
             if (key !~ /^(ConnectionType|BeginString|SenderCompID|SocketAcceptPort|NicIpAddress|StartTime|EndTime|FileStorePath|FileLogPath|UseDataDictionary|DataDictionary|SocketNodelay)$/) print
           }' "$sample")
  fi
  load_settings=()
  if [ "$dictionary" = none ]; then
    # Validation keys mean nothing without a dictionary.
    local kept=()
    for line in "${acceptor_settings[@]}"; do
      case "$line" in Validate* | AllowUnknownMsgFields=*) ;; *) kept+=("$line") ;; esac
    done
    acceptor_settings=("${kept[@]}" UseDataDictionary=N)
  else
    [ -f "$dictionary" ] || fail "no data dictionary $dictionary"
    dictionary=$(cd "$(dirname "$dictionary")" && pwd)/$(basename "$dictionary")
    acceptor_settings+=(UseDataDictionary=Y "DataDictionary=$dictionary")
    for line in "${acceptor_settings[@]}"; do
      case "$line" in Validate* | AllowUnknownMsgFields=*) load_settings+=(--setting "$line") ;; esac
    done
    load_settings+=(--dictionary "$dictionary")
  fi
  engine_dictionary=$dictionary
  if [ "$nodelay" = on ]; then acceptor_settings+=(SocketNodelay=Y); else acceptor_settings+=(SocketNodelay=N); fi
  load_settings+=(--setting "SocketNodelay=$([ "$nodelay" = on ] && echo Y || echo N)")
}

# fix_settings FILE PORT DIR TARGET_COMP_ID...: acceptor settings (acceptor_settings) with a file
# store and a file log in DIR and one session per TargetCompID.
fix_settings() {
  local file=$1 port=$2 dir=$3 target
  shift 3
  mkdir -p "$dir/store" "$dir/log"
  {
    printf '[DEFAULT]\nConnectionType=acceptor\nBeginString=FIX.4.2\nSenderCompID=ZEM\n'
    printf 'SocketAcceptPort=%s\n' "$port"
    printf 'FileStorePath=%s/store\nFileLogPath=%s/log\n' "$dir" "$dir"
    printf 'StartTime=00:00:00\nEndTime=00:00:00\n'
    printf '%s\n' "${acceptor_settings[@]}"
    for target in "$@"; do printf '\n[SESSION]\nTargetCompID=%s\n' "$target"; done
  } >"$file"
}

# start_zem DIR [FIX_SETTINGS]: the gateway on the sample FO configuration against the simulator
# (flow control flow_control), with its FIX front end when FIX_SETTINGS is given and its logs in
# DIR/logs; sets zem_port and zem_pid.
start_zem() {
  local dir=$1 fix=${2:-}
  zem_port=$(free_port) || fail "no free port"
  local interactive realtime
  interactive=$(free_port) || fail "no free port"
  realtime=$(free_port) || fail "no free port"
  local settings=("FLOW_CONTROL_COUNT=$flow_control")
  [ -z "$fix" ] || settings+=("FIX_CONFIG_FILE_PATH=$fix")
  zem_config "$dir" "$zem_port" "$interactive" "$realtime" "$sim_port" "${settings[@]}"
  (cd "$dir" && exec "$bin/zem" -c "$dir/zem.cfg" </dev/null >"$dir/zem.out" 2>&1) &
  zem_pid=$!
  pids+=("$zem_pid")
  wait_until 20 "gateway start" "$zem_pid" listening "$zem_port"
}
