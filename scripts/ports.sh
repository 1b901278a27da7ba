# Loopback port helpers for the demo, the benchmark scripts and the shell tests (sourced, not run),
# the wait for a program's port and the bounded stop of a program.
# free_port hands out ports the way the C++ tests do (tests/peers/peer_ports.h): from below the
# kernel's ephemeral range, each reserved by an flock'ed file in /tmp/zem_test_ports until the
# sourcing script ends, so no other test, demo or benchmark is given the same port meanwhile.
# Neither side follows a symbolic link in place of the directory or of a lock file.

# True when something listens on the TCP port (IPv4 or IPv6, any address).
listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port="$hex" 'FNR > 1 { n = split($2, a, ":"); if (a[n] == port && $4 == "0A") found = 1 }
                      END { exit found ? 0 : 1 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# True when the TCP port appears in no socket at all (listening, connected or waiting).
port_unused() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port="$hex" 'FNR > 1 { n = split($2, a, ":"); if (a[n] == port) found = 1 }
                      END { exit found ? 1 : 0 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

port_lock_dir=/tmp/zem_test_ports

# Prints "FIRST LAST": the ports within 12000 below the ephemeral range, else above it.
port_pool() {
  local low=32768 high=60999 first last
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  first=$((low - 12000 < 1024 ? 1024 : low - 12000))
  if ((low - first >= 1000)); then
    echo "$first $((low - 1))"
    return 0
  fi
  last=$((high + 12000 > 65535 ? 65535 : high + 12000))
  ((last - high >= 1000)) || return 1
  echo "$((high + 1)) $last"
}

# open_port_lock PORT: opens the port's lock file for reading into port_lock_fd, created (mode
# 0644 at most) if there is none; fails on a symbolic link, as the C++ side's O_NOFOLLOW does.
open_port_lock() {
  local path="$port_lock_dir/$1"
  # noclobber creates with O_EXCL, which follows no link either.
  [ -e "$path" ] || [ -L "$path" ] ||
    (umask "$(printf '%o' $((8#$(umask) | 8#022)))" && set -C && : >"$path") 2>/dev/null || true
  [ ! -L "$path" ] || return 1
  { exec {port_lock_fd}<"$path"; } 2>/dev/null || return 1
  # What was opened is the file at the path now, not one a link there led to meanwhile.
  if [ ! -L "$path" ] && [ "/dev/fd/$port_lock_fd" -ef "$path" ]; then return 0; fi
  exec {port_lock_fd}<&-
  return 1
}

# A free port, reserved until the calling script ends: a detached helper that lives as long as the
# script keeps the locked file open, so $(free_port) works although it runs in a subshell, and a
# bare `wait` of the script does not wait for the helper. The helper holds the lock file and no
# other descriptor of the script's (a pipe's reader would not see its end otherwise).
free_port() {
  local first last size p i fd other
  read -r first last < <(port_pool) || return 1
  [ -n "$first" ] || return 1
  size=$((last - first + 1))
  if [ ! -e "$port_lock_dir" ] && [ ! -L "$port_lock_dir" ]; then
    mkdir -m 1777 "$port_lock_dir" 2>/dev/null || true
  fi
  [ -d "$port_lock_dir" ] && [ ! -L "$port_lock_dir" ] || return 1
  for ((i = 0; i < 500; i++)); do
    p=$((first + (RANDOM * 32768 + RANDOM) % size))
    open_port_lock "$p" || continue
    fd=$port_lock_fd
    if flock -n "$fd" && port_unused "$p"; then
      (
        for other in "/proc/$BASHPID/fd/"*; do
          other=${other##*/}
          if [ "$other" -gt 2 ] && [ "$other" != "$fd" ]; then exec {other}>&-; fi
        done
        tail -s 0.5 --pid="$$" -f /dev/null </dev/null >/dev/null 2>&1 &
      )
      exec {fd}<&-
      printf '%s\n' "$p"
      return 0
    fi
    exec {fd}<&-
  done
  return 1
}

# wait_until SECONDS WHAT PID COMMAND...: polls COMMAND until it succeeds. When the process PID
# ends first or the time is up, calls the script's fail with the reason; in a shell without a
# fail (a terminal), says the reason on standard error and returns 1.
wait_until() {
  local limit=$1 what=$2 pid=$3
  shift 3
  local deadline=$((SECONDS + limit)) reason=""
  until "$@"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      reason="$what: the process ended (pid $pid)"
    elif [ "$SECONDS" -ge "$deadline" ]; then
      reason="$what: no result within ${limit} s"
    else
      sleep 0.05
      continue
    fi
    if declare -F fail >/dev/null; then fail "$reason"; fi
    printf '%s\n' "$reason" >&2
    return 1
  done
}

# await_process PID SECONDS: waits up to SECONDS for the script's child PID to end; sets
# process_status to its exit status. Returns 1, the child left running, when the time is up.
await_process() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
  process_status=0
  wait "$1" 2>/dev/null || process_status=$?
}

# stop_process PID SECONDS: stops the script's child PID with SIGTERM (the programs' orderly stop),
# with SIGKILL when it has not ended within SECONDS; sets process_status to its exit status.
# Returns 1 when it had to be killed.
stop_process() {
  kill -TERM "$1" 2>/dev/null || true
  await_process "$1" "$2" && return 0
  kill -KILL "$1" 2>/dev/null || true
  process_status=0
  wait "$1" 2>/dev/null || process_status=$?
  return 1
}
