#!/usr/bin/env bash
# Launcher soak: RUNS script runs with one card that stays on the reader.
# The program gets up to 2 x RUNS cycles: whether the card answers again
# in the cycle right after a run is the card's business (the anticollision
# left it in the Ready state).  The command's stand-in samples the launcher's open descriptors
# (/proc/PID/fd) and resident memory (VmRSS) after run 100 and after the
# last run; both must stay flat: the same descriptors, and no more than
# RFID_SOAK_RSS_SLACK_KB (default 512) kB of memory more.
#
# Usage: launcher_soak.sh RUNS LAUNCHER -- RC522-SIM-COMMAND...
set -uo pipefail
runs=$1 launcher=$2
shift 2
[ "${1:-}" = "--" ] && shift
sim=("$@")
slack_kb=${RFID_SOAK_RSS_SLACK_KB:-512}
first=100
[ "$runs" -gt "$first" ] || { echo "launcher soak: needs more than $first runs"; exit 2; }

. "$(dirname "$0")/common.sh"
sweep_work launcher-soak
# The stand-in sudo counts the runs and samples the launcher at two of them.
standin sudo "$(cat <<STUB
n=0
[ -f "$work/count" ] && read -r n <"$work/count"
n=\$((n + 1))
echo "\$n" >"$work/count"
if [ "\$n" -eq $first ] || [ "\$n" -eq $runs ]; then
  pid=\$(cat "$work/pid")
  fds=\$(ls /proc/\$pid/fd | wc -l)
  rss=\$(awk '/^VmRSS:/ { print \$2 }' /proc/\$pid/status)
  echo "\$n \$fds \$rss" >>"$work/samples"
fi
exit 0
STUB
)"

start=$(date +%s)
"${sim[@]}" --card mifare-classic-1k:uid=0A1B00FF --cycles $((2 * runs)) -- "$launcher" >"$work/out" 2>"$work/err" &
pid=$!
echo "$pid" >"$work/pid"
wait "$pid"
rc=$?
took=$(( $(date +%s) - start ))

status=0
[ "$rc" -eq 0 ] || { echo "launcher soak: exit status $rc"; status=1; }
count=$(cat "$work/count" 2>/dev/null || echo 0)
[ "$count" -ge "$runs" ] ||
  { echo "launcher soak: $count script runs in $((2 * runs)) cycles, expected $runs"; status=1; }
if [ "$(wc -l <"$work/samples" 2>/dev/null || echo 0)" -lt 2 ]; then
  echo "launcher soak: missing samples"; status=1
else
  read -r _ fd0 rss0 < <(sed -n 1p "$work/samples")
  read -r _ fd1 rss1 < <(sed -n 2p "$work/samples")
  for v in "$fd0" "$rss0" "$fd1" "$rss1"; do
    [[ "$v" =~ ^[0-9]+$ ]] ||
      { echo "launcher soak: unreadable sample \"$v\" in $(tr '\n' ' ' <"$work/samples")"; exit 1; }
  done
  [ "$fd1" -eq "$fd0" ] ||
    { echo "launcher soak: open descriptors $fd0 after run $first, $fd1 after run $runs"; status=1; }
  [ $((rss1 - rss0)) -le "$slack_kb" ] ||
    { echo "launcher soak: VmRSS $rss0 kB after run $first, $rss1 kB after run $runs"; status=1; }
fi
if [ "$status" -ne 0 ]; then tail -20 "$work/err" | sed 's/^/    stderr: /'; exit 1; fi
echo "launcher soak: $count script runs; descriptors $fd0 -> $fd1, VmRSS $rss0 -> $rss1 kB (${took}s)"
