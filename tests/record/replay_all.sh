#!/usr/bin/env bash
# Replays every recording of a folder against this build's programs.  Each
# recording names its program ("# program:"); the replay must follow it to
# its end without a divergence and end as the recorded program did (its exit
# status, or 0 where the recording was cut off); where NAME.out lies next to
# NAME.rec, the program must print exactly that.  A recording made with
# settings other than this build's (its "# setting:" lines) is skipped with
# a note: its program was a different build.
#
# The program runs with the recorded arguments ("# arguments:", split at
# blanks) and is looked up in the PROGRAM-DIRS, a colon-separated list.
#
# Usage: replay_all.sh DIR PROGRAM-DIRS SETTINGS-FILE -- RC522-SIM-COMMAND...
# Exit status 0, 1 on a failure, 77 when no recording could be replayed.
set -uo pipefail
dir=$1 bins=$2 settings=$3
shift 3
[ "${1:-}" = "--" ] && shift
sim=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/record-replay.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/sudo"
chmod +x "$work/bin/sudo"
export PATH="$work/bin:$PATH"

number() { [[ $1 =~ ^(0x[0-9a-fA-F]+|[0-9]+)$ ]]; }
# same_setting NAME=VALUE: this build has the same value (numbers compared as numbers).
same_setting() {
  local name=${1%%=*} value=${1#*=} ours
  ours=$(grep "^$name=" "$settings" | head -1)
  [ -n "$ours" ] || return 0  # a setting this build does not know
  ours=${ours#*=}
  if number "$value" && number "$ours"; then
    [ $((value)) = $((ours)) ]
  else
    [ "$value" = "$ours" ]
  fi
}

failures=0 replayed=0
shopt -s nullglob
for rec in "$dir"/*.rec; do
  base=$(basename "$rec" .rec)
  program=$(sed -n 's/^# program: //p' "$rec" | head -1)
  path=""
  IFS=: read -r -a dirs <<<"$bins"
  for d in "${dirs[@]}"; do
    [ -n "$program" ] && [ -x "$d/$program" ] && { path="$d/$program"; break; }
  done
  if [ -z "$path" ]; then
    echo "FAIL $base: program \"$program\" not in $bins"
    failures=$((failures + 1))
    continue
  fi
  args=$(sed -n 's/^# arguments: //p' "$rec" | head -1)
  [ "$args" = "(none)" ] && args=""
  read -r -a args <<<"$args"
  # A redacted key argument: any key will do, the key's FIFO writes are ** as well.
  for k in "${!args[@]}"; do
    case ${args[k]} in '**') args[k]=FFFFFFFFFFFF ;; *'=**') args[k]=${args[k]%\*\*}FFFFFFFFFFFF ;; esac
  done
  skip=""
  while read -r s; do
    same_setting "$s" || skip="$skip ${s%%=*} (recorded ${s#*=})"
  done < <(sed -n 's/^# setting: //p' "$rec")
  if [ -n "$skip" ]; then
    echo "skip $base: made with other settings:$skip"
    continue
  fi
  expected=0
  end=$(sed -n 's/^# end: exit status //p' "$rec" | tail -1)
  [ -n "$end" ] && expected=$end
  "${sim[@]}" --replay "$rec" -- "$path" "${args[@]}" >"$work/out" 2>"$work/err"
  status=$?
  replayed=$((replayed + 1))
  if [ "$status" != "$expected" ]; then
    echo "FAIL $base: status $status, recorded $expected"
    sed 's/^/    /' "$work/err"
    failures=$((failures + 1))
    continue
  fi
  if [ -f "$dir/$base.out" ] && ! cmp -s "$dir/$base.out" "$work/out"; then
    echo "FAIL $base: output differs from $base.out"
    diff "$dir/$base.out" "$work/out" | head -10 | sed 's/^/    /'
    failures=$((failures + 1))
    continue
  fi
  echo "ok   $base: $program ${args[*]}, $(grep -c '^ *[0-9]' "$rec") accesses, status $status"
done

[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
[ "$replayed" -gt 0 ] || { echo "no recording replayed"; exit 77; }
