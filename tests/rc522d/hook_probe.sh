#!/bin/sh
# A hook for the tests: appends what it was started with to a file.
#   hook_probe.sh FILE [ARG...]
# writes "start <RC522D_SEQ>", every argument as "arg <text>" and
# "env RC522D_UID=<uid>", then obeys the environment: PROBE_IGNORE_TERM
# (ignore SIGTERM, also in the sleep), PROBE_SLEEP_MS (sleep), PROBE_EXIT
# (exit status); writes "end <RC522D_SEQ>" before exiting.
# A shell script, so that a cross build's tests (under qemu-user) can start it.
out=$1
shift
printf 'start %s\n' "${RC522D_SEQ:--}" >>"$out"
for a in "$@"; do printf 'arg %s\n' "$a" >>"$out"; done
[ -n "${RC522D_UID+x}" ] && printf 'env RC522D_UID=%s\n' "$RC522D_UID" >>"$out"
[ -n "${PROBE_IGNORE_TERM:-}" ] && trap '' TERM
if [ -n "${PROBE_SLEEP_MS:-}" ]; then
  sleep "$(awk -v ms="$PROBE_SLEEP_MS" 'BEGIN { printf "%.3f", ms / 1000 }')"
fi
printf 'end %s\n' "${RC522D_SEQ:--}" >>"$out"
exit "${PROBE_EXIT:-0}"
