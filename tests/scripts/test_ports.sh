#!/usr/bin/env bash
# scripts/ports.sh as the C++ side (tests/peers/peer_ports.h) behaves: the helper that holds a
# port's lock keeps none of the caller's other descriptors open, and a symbolic link in place of a
# lock file or of the lock directory is refused, its target neither created nor locked.
#
#   tests/scripts/test_ports.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=scripts/ports.sh
source "$1/scripts/ports.sh"

failures=0
fail() { printf 'test_ports: FAILED: %s\n' "$*" >&2; failures=$((failures + 1)); }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zem-test-ports.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# A pipe's write end held by the caller while it takes a port, then closed: the reader sees the end.
mkfifo "$tmp/pipe"
cat "$tmp/pipe" >/dev/null &
reader=$!
exec {writer}>"$tmp/pipe"
port=$(free_port) || { echo "test_ports: no free port" >&2; exit 1; }
exec {writer}>&-
if ! await_process "$reader" 20; then
  fail "the pipe's reader saw no end within 20 s: the port's holder keeps the caller's descriptor"
  kill -KILL "$reader" 2>/dev/null || true
fi
if flock -n "$port_lock_dir/$port" true; then fail "port $port is not held after free_port"; fi

# The port just reserved (unused by anyone else meanwhile) is the whole pool below, in a lock
# directory of this test's own.
port_pool() { echo "$port $port"; }
real_lock_dir=$port_lock_dir
port_lock_dir=$tmp/locks
: >"$tmp/target"
# What stands at the lock file's or the lock directory's place before free_port.
plant() {
  case "$1" in
    missing) ln -s "$tmp/made" "$tmp/locks/$port" ;;
    target) ln -s "$tmp/target" "$tmp/locks/$port" ;;
    directory) rmdir "$tmp/locks" && ln -s "$tmp/elsewhere" "$tmp/locks" ;;
    none) ;;
    file) : >"$tmp/locks/$port" ;;
  esac
}
# case | what is planted | whether free_port gives the port
cases=(
  "link to a missing file|missing|refused"
  "link to a file|target|refused"
  "lock directory a link|directory|refused"
  "no lock file yet|none|given"
  "lock file left by an earlier run|file|given"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name planted expected <<<"$c"
  rm -rf "$tmp/locks" "$tmp/made" "$tmp/elsewhere"
  mkdir "$tmp/locks" "$tmp/elsewhere"
  plant "$planted"
  got=refused
  given=$(free_port) && got=given
  if [ "$got" != "$expected" ]; then fail "$name: $got (port '$given'), expected $expected"; fi
  if [ -e "$tmp/made" ] || [ -n "$(ls -A "$tmp/elsewhere")" ]; then
    fail "$name: a file was created through the link"
  fi
  if ! flock -n "$tmp/target" true; then fail "$name: the link's target is locked"; fi
  if [ "$got" = given ] && { [ -L "$tmp/locks/$port" ] || [ ! -f "$tmp/locks/$port" ]; }; then
    fail "$name: the lock file is no regular file"
  fi
done
port_lock_dir=$real_lock_dir

[ "$failures" -eq 0 ] || exit 1
echo "test_ports: passed"
