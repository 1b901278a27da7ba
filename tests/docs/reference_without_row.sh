#!/usr/bin/env bash
# The settings check fails when the reference lacks a key's row, even where other rows still
# name the key: for each KEY, a copy of config/README.md without the table rows whose first
# column names KEY makes check_settings_reference.pl fail with a line naming KEY.
#   reference_without_row.sh SOURCE_ROOT ENGINE_INCLUDE_DIR KEY...
set -euo pipefail

root=$1
engine=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zem-reference.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=0
for key in "$@"; do
  copy="$work/README.md"
  awk -F'|' -v name="\`$key\`" '!(/^\|/ && index($2, name))' "$root/config/README.md" >"$copy"
  removed=$(($(wc -l <"$root/config/README.md") - $(wc -l <"$copy")))
  if [ "$removed" -lt 1 ]; then
    echo "FAILED: config/README.md has no row for $key"
    failed=1
    continue
  fi
  elsewhere=$(grep -c -F "\`$key\`" "$copy" || true)
  status=0
  perl "$here/check_settings_reference.pl" --reference "$copy" "$root" "$engine" \
    >/dev/null 2>"$work/check.err" || status=$?
  if [ "$status" -eq 1 ] && grep -q "^FAILED: $key (.*) has no row of its own" "$work/check.err"; then
    echo "OK: without the row of $key (other lines naming it: $elsewhere) the check fails:"
    sed 's/^/  /' "$work/check.err"
  else
    echo "FAILED: without the row of $key the check ended with status $status and no line naming it:"
    tail -n 5 "$work/check.err"
    failed=1
  fi
done
exit "$failed"
