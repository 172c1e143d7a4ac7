#!/usr/bin/env bash
# The recorder without the emulator, on a real file: a client makes its
# calls on a regular file given as the character device's path.  The calls
# must reach the kernel unchanged (the same results, printed by the client,
# as without rc522-sim, and the bytes written end up in the file), and the
# recording must show them decoded: the write, the read with the driver's
# result 2, the ioctl the node refused, the open and the close.
#
# Usage: passthrough.sh CLIENT -- RC522-SIM-COMMAND...   (RECORD_RUNNER: qemu-user for a cross build)
set -uo pipefail
client=$1
shift
[ "${1:-}" = "--" ] && shift
sim=("$@")
read -r -a runner <<<"${RECORD_RUNNER:-}"
work=$(mktemp -d "${TMPDIR:-/tmp}/record-passthrough.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

node="$work/node"
: >"$node"
"${runner[@]}" "$client" "$node" >"$work/plain.out" 2>&1 || fail "the client failed: $(cat "$work/plain.out")"
: >"$node"
"${sim[@]}" --record "$work/rec.txt" --chardev "$node" -- "$client" "$node" >"$work/rec.out" 2>&1 ||
  fail "the recorded client failed: $(cat "$work/rec.out")"
cmp -s "$work/plain.out" "$work/rec.out" ||
  fail "results differ with the recorder: $(diff "$work/plain.out" "$work/rec.out")"
[ "$(od -An -tx1 "$node" | tr -d ' \n')" = 010f ] || fail "the write did not reach the file: $(od -An -tx1 "$node")"
grep -q "^# made on: the device nodes .*, $node\$" "$work/rec.txt" || fail "the header does not name the node"
expect() {  # expect PATTERN WHAT
  grep -qE "$1" "$work/rec.txt" || fail "$2 not recorded as /$1/"
}
expect "^= [0-9.]+ open chardev $node -> fd [0-9]+\$" "the open"
expect "^ +1 +[0-9.]+ chardev +W 0x01 CommandReg +0x0F\$" "the write"
expect "^ +2 +[0-9.]+ chardev +R 0x01 CommandReg +0x0F ret 2\$" "the read"
refused=$(sed -n 's/^ioctl: -1 //p' "$work/plain.out")  # ENOTTY; ENOSYS under qemu-user
[ -n "$refused" ] || fail "the ioctl did not fail: $(grep ioctl "$work/plain.out")"
expect "^= [0-9.]+ chardev ioctl 0x40206B00 -> fail $refused\$" "the refused ioctl"
expect "^= [0-9.]+ close fd [0-9]+ -> ok\$" "the close"
expect "^# end: exit status 0\$" "the end"
[ "$(grep -cE '^ +[0-9]+ ' "$work/rec.txt")" = 2 ] ||
  fail "other accesses recorded: $(grep -E '^ +[0-9]+ ' "$work/rec.txt")"
[ "$failures" = 0 ] || { cat "$work/rec.txt"; exit 1; }
echo "ok   the client's calls on a regular file passed through and were recorded"
