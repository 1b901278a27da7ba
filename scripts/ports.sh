# Loopback port helpers for the demo and the benchmark scripts (sourced, not run).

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

taken_ports=" "
# A port below the ephemeral range that nothing uses and that this script has not handed out.
free_port() {
  local p i
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + RANDOM % 12000))
    case "$taken_ports" in *" $p "*) continue ;; esac
    if port_unused "$p"; then
      taken_ports+="$p "
      printf '%s\n' "$p"
      return 0
    fi
  done
  return 1
}
