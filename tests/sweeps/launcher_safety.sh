#!/usr/bin/env bash
# Launcher safety sweep: every byte value at every serial position reaches
# the shell only as lower-case hexadecimal after the command prefix.
#
# One launcher run with 256 cards, one per cycle: card v has the serial
# v, v+1, v+2, v+3 (mod 256), so each position takes every value once.  The
# serial 88 89 8A 8B, which no 4-byte UID may have (88 is the cascade tag),
# comes from a card with the 7-byte UID 89 8A 8B ..., whose cascade level 1
# the launcher reads as 88 89 8A 8B.  For every card the test checks the
# command the launcher printed (prefix, then the bytes with "%x") and the
# arguments that the shell handed to the command's first word, a stand-in
# that records them.
#
# Usage: launcher_safety.sh PREFIX LAUNCHER -- RC522-SIM-COMMAND...
set -uo pipefail
prefix=$1 launcher=$2
shift 2
[ "${1:-}" = "--" ] && shift
sim=("$@")
timeout_s=${RFID_SWEEP_TIMEOUT:-60}

. "$(dirname "$0")/common.sh"
sweep_work launcher-safety

# The stand-in for the prefix's first word (sudo) writes its arguments,
# each ended by a zero byte, and a record end.
read -r -a prefix_words <<<"$prefix"
first=${prefix_words[0]}
check_args=1
if [[ "$first" == */* ]]; then
  check_args=0  # an absolute command cannot be replaced through PATH
else
  standin "$first" "$(cat <<STUB
for a in "\$@"; do printf '%s\\0' "\$a"; done >>"$work/args"
printf 'END\\0' >>"$work/args"
exit 0
STUB
)"
fi

scenario="$work/cards.scenario"
expected=()
for ((v = 0; v < 256; v++)); do
  b=()
  for ((p = 0; p < 4; p++)); do b+=($(( (v + p) % 256 ))); done
  if [ "${b[0]}" -eq $((0x88)) ]; then
    uid=$(printf '%02X%02X%02X' "${b[1]}" "${b[2]}" "${b[3]}")11223344
  else
    uid=$(printf '%02X%02X%02X%02X' "${b[@]}")
  fi
  c=$((v + 1))
  {
    echo "card c$c mifare-classic-1k:uid=$uid"
    echo "c$c enters at cycle $c"
    echo "c$c leaves at cycle $((c + 1))"
  } >>"$scenario"
  expected+=("$(printf '%x%x%x%x' "${b[@]}")")
done

timeout -k 5 $((timeout_s * 10)) "${sim[@]}" --scenario "$scenario" --cycles 256 -- "$launcher" \
  >"$work/out" 2>"$work/err"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "launcher safety: exit status $rc"; tail -20 "$work/err"; exit 1
fi

mapfile -t commands < <(sed -n 's/^---PcdAnticoll snr end://p' "$work/out")
if [ "${#commands[@]}" -ne 256 ]; then
  echo "launcher safety: ${#commands[@]} commands for 256 cards"; exit 1
fi
if [ "$check_args" -eq 1 ]; then
  mapfile -d '' -t args <"$work/args"
fi

failures=0
a=0
prefix_args=("${prefix_words[@]:1}")
for ((v = 0; v < 256; v++)); do
  cmd=${commands[v]}
  want="$prefix${expected[v]}"
  if [ "$cmd" != "$want" ]; then
    echo "launcher safety: card $v: command \"$cmd\", expected \"$want\""; failures=$((failures + 1)); continue
  fi
  tail=${cmd#"$prefix"}
  if ! [[ "$tail" =~ ^[0-9a-f]{4,8}$ ]]; then
    echo "launcher safety: card $v: \"$tail\" after the prefix is not lower-case hexadecimal"
    failures=$((failures + 1))
  fi
  if [ "$check_args" -eq 1 ]; then
    got=()
    while [ "$a" -lt "${#args[@]}" ] && [ "${args[a]}" != END ]; do got+=("${args[a]}"); a=$((a + 1)); done
    a=$((a + 1))
    want_args=("${prefix_args[@]}" "${expected[v]}")
    if [ "${got[*]}" != "${want_args[*]}" ] || [ "${#got[@]}" -ne "${#want_args[@]}" ]; then
      echo "launcher safety: card $v: the shell passed ${#got[@]} arguments \"${got[*]}\", expected \"${want_args[*]}\""
      failures=$((failures + 1))
    fi
  fi
done
if [ "$failures" -ne 0 ]; then echo "launcher safety: $failures of 256 cards failed"; exit 1; fi
echo "launcher safety: 256 cards, 1024 serial bytes (every value at every position)," \
  "each reached the shell as lower-case hex after the prefix"
