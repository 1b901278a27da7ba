#!/usr/bin/env bash
# scripts/install-deps against a stand-in package manager whose locks another process holds: it
# says what it waits for, waits, then installs; it gives up with a clear line past its bound; two
# runs at once both succeed; with everything present it is silent and runs nothing.
#
# The stand-in apt-get, like the real one without a lock time-out, fails at once with "Could not
# get lock" when its lock is held, and holds the lock while it installs.
#
#   tests/scripts/test_install_deps.sh SOURCE_DIR
set -euo pipefail
script="$1/scripts/install-deps"

failures=0
fail() { printf 'test_install_deps: FAILED: %s\n' "$*" >&2; failures=$((failures + 1)); }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zem-test-install-deps.XXXXXX")
holder=""
cleanup() {
  if [ -n "$holder" ]; then release; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

root=$tmp/root
state=$tmp/state
mkdir -p "$root/var/lib/apt/lists" "$root/var/lib/dpkg" "$root/var/cache/apt/archives" "$state" "$tmp/bin"
lists_lock=$root/var/lib/apt/lists/lock
frontend_lock=$root/var/lib/dpkg/lock-frontend
: >"$lists_lock"
: >"$frontend_lock"
: >"$root/var/lib/dpkg/lock"
: >"$root/var/cache/apt/archives/lock"

# Every package is installed but zip, until the stand-in apt-get installs it.
cat >"$tmp/bin/dpkg-query" <<EOF
#!/usr/bin/env bash
status=0
for p in "\$@"; do
  case "\$p" in -*) continue ;; esac
  if [ "\$p" = zip ] && [ ! -e "$state/zip" ]; then status=1; continue; fi
  echo "\$p install ok installed"
done
exit \$status
EOF

cat >"$tmp/bin/apt-get" <<EOF
#!/usr/bin/env bash
verb="" packages=()
while [ \$# -gt 0 ]; do
  case "\$1" in
    -o) shift ;;
    -*) ;;
    update|install) verb=\$1 ;;
    *) packages+=("\$1") ;;
  esac
  shift
done
if [ "\$verb" = update ]; then lock=$lists_lock; work="sleep 0.2"; else lock=$frontend_lock; work="sleep 1; touch $state/zip"; fi
if ! flock -n "\$lock" sh -c "\$work"; then
  echo "E: Could not get lock \$lock. It is held by process 1 (stand-in)" >&2
  echo "\$verb \${packages[*]}: lock held" >>"$state/apt.log"
  exit 100
fi
echo "\$verb \${packages[*]}" >>"$state/apt.log"
EOF

printf '#!/usr/bin/env bash\nexec "$@"\n' >"$tmp/bin/sudo"
chmod +x "$tmp/bin/dpkg-query" "$tmp/bin/apt-get" "$tmp/bin/sudo"

# run_script NAME [VAR=VALUE...]: install-deps with the stand-ins; its output in $tmp/NAME.out,
# its status in $tmp/NAME.status.
run_script() {
  local name=$1 status=0
  shift
  env PATH="$tmp/bin:$PATH" ZEM_APT_LOCK_ROOT="$root" "$@" bash "$script" >"$tmp/$name.out" 2>&1 || status=$?
  echo "$status" >"$tmp/$name.status"
}

# hold LOCK: another process holds the lock until release (flock itself, so that killing it lets
# go); returns once it is held.
hold() {
  flock -o "$1" sleep 600 >/dev/null 2>&1 &
  holder=$!
  local tries=0
  while flock -n "$1" true; do
    tries=$((tries + 1))
    [ "$tries" -lt 500 ] || { fail "the lock $1 was not taken by its holder"; return; }
    sleep 0.01
  done
}

release() {
  if command -v pkill >/dev/null; then pkill -P "$holder" 2>/dev/null || true; fi
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
}

reset() {
  rm -f "$state/zip" "$state/apt.log"
  holder=""
}

expect() {  # expect CASE NAME STATUS: the run's status, and its output when it is not the one
  local status
  status=$(cat "$tmp/$2.status")
  if [ "$status" != "$3" ]; then fail "$1: exit $status, not $3; it said: $(cat "$tmp/$2.out")"; fi
}

expect_said() {  # expect_said CASE NAME TEXT
  if ! grep -qF -- "$3" "$tmp/$2.out"; then fail "$1: did not say '$3'; it said: $(cat "$tmp/$2.out")"; fi
}

# await_said NAME PID TEXT: waits up to 60 s for the run to say TEXT; fails once it has ended
# without.
await_said() {
  local tries=0
  until grep -qF -- "$3" "$tmp/$1.out" 2>/dev/null; do
    tries=$((tries + 1))
    kill -0 "$2" 2>/dev/null && [ "$tries" -lt 600 ] || return 1
    sleep 0.1
  done
}

# A held lock, zip missing: the line naming the lock and its holder; once the lock is let go, zip
# installed.
for lock in lists frontend; do
  reset
  if [ "$lock" = lists ]; then file=$lists_lock; else file=$frontend_lock; fi
  hold "$file"
  run_script "$lock" &
  run=$!
  await_said "$lock" "$run" "install-deps: waiting up to " || fail "$lock lock held: no waiting line"
  release
  wait "$run"
  expect "$lock lock held" "$lock" 0
  expect_said "$lock lock held" "$lock" "for the package manager: $file is held by process $holder (flock)"
  if [ ! -e "$state/zip" ]; then fail "$lock lock held: zip not installed"; fi
  if grep -q "lock held" "$state/apt.log"; then fail "$lock lock held: apt-get ran into the held lock"; fi
done

# Past the bound: one line that says so, nothing installed.
reset
hold "$frontend_lock"
run_script bound ZEM_APT_LOCK_WAIT_SECONDS=1
expect "a bound of 1 s" bound 1
expect_said "a bound of 1 s" bound "install-deps: gave up after 1 s waiting for the package manager: $frontend_lock is held by process $holder (flock); nothing installed"
if [ -e "$state/zip" ] || grep -q "^install" "$state/apt.log" 2>/dev/null; then fail "a bound of 1 s: apt-get install ran"; fi
release

# Two at once, zip missing: both succeed, whichever installs it.
reset
run_script first & first=$!
run_script second & second=$!
wait "$first" "$second"
expect "two at once" first 0
expect "two at once" second 0
if [ ! -e "$state/zip" ]; then fail "two at once: zip not installed"; fi

# Everything present: silent, and the package manager is left alone.
rm -f "$state/apt.log"
run_script present
expect "all present" present 0
if [ -s "$tmp/present.out" ]; then fail "all present: it said $(cat "$tmp/present.out")"; fi
if [ -e "$state/apt.log" ]; then fail "all present: apt-get ran"; fi

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "test_install_deps: passed"
