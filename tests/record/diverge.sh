#!/usr/bin/env bash
# A replay that must diverge: rfid_spi_poll recorded over the emulator, then
# replayed against edited copies of the recording.  A changed written value
# stands for a program built with another setting (another key or timer
# value): the replay stops at exactly that access, with status 3 and both
# sides.  A changed read value does not diverge: the program's output shows
# the value of the recording.
#
# Usage: diverge.sh RFID_SPI_POLL -- RC522-SIM-COMMAND...
set -uo pipefail
program=$1
shift
[ "${1:-}" = "--" ] && shift
sim=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/record-diverge.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rec="$work/rec.txt"
"${sim[@]}" --record "$rec" --emulate --card mifare-classic-1k:uid=0A1B00FF --cycles 2 \
  -- "$program" >"$work/rec.out" 2>&1 ||
  { echo "FAIL: recording failed"; cat "$work/rec.out"; exit 1; }

# edit ACCESS-NUMBER NEW-VALUE OUT: the recording with that access's value changed.
edit() {
  awk -v n="$1" -v v="$2" '$1 == n && $1 ~ /^[0-9]+$/ { sub(/0x[0-9A-F][0-9A-F]$/, v) } { print }' "$rec" >"$3"
}

# Writes: the first timer setting (TModeReg), a key byte of the authentication, the last write.
tmode=$(awk '$1 ~ /^[0-9]+$/ && $4 == "W" && $6 == "TModeReg" { print $1; exit }' "$rec")
key=$(awk '$1 ~ /^[0-9]+$/ && $4 == "W" && $6 == "FIFODataReg" &&
           ($7 == "0x60" || $7 == "0x61") { print $1 + 3; exit }' "$rec")
last=$(awk '$1 ~ /^[0-9]+$/ && $4 == "W" { n = $1 } END { print n }' "$rec")
for n in "$tmode" "$key" "$last"; do
  [ -n "$n" ] || { fail "no such write in the recording"; continue; }
  old=$(awk -v n="$n" '$1 == n { print $7 }' "$rec")
  new=0x5A
  [ "$old" = 0x5A ] && new=0xA5
  edit "$n" "$new" "$work/edited.txt"
  "${sim[@]}" --replay "$work/edited.txt" -- "$program" >"$work/out" 2>"$work/err"
  status=$?
  [ "$status" = 3 ] || fail "access $n edited: status $status, expected 3"
  grep -q "diverges at access $n:\$" "$work/err" || fail "access $n edited: $(cat "$work/err")"
  grep -q "expected: .* $new\$" "$work/err" || fail "access $n: the recorded side is not shown: $(cat "$work/err")"
  grep -q "got: .* $old\$" "$work/err" || fail "access $n: the program's side is not shown: $(cat "$work/err")"
  # The program ran up to that access: its output is a prefix of the recorded run's.
  cmp -s "$work/out" <(head -c "$(wc -c <"$work/out")" "$work/rec.out") ||
    fail "access $n: output before the divergence differs"
  echo "ok   write at access $n edited ($old -> $new): stopped there"
done

# A read: the last VersionReg read answers 0x91; the program prints it.
ver=$(awk '$1 ~ /^[0-9]+$/ && $4 == "R" && $6 == "VersionReg" { n = $1 } END { print n }' "$rec")
edit "$ver" 0x91 "$work/edited.txt"
"${sim[@]}" --replay "$work/edited.txt" -- "$program" >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 0 ] || fail "read edited: status $status: $(cat "$work/err")"
[ "$(tail -1 "$work/out")" = "Version:91" ] || fail "read edited: last line $(tail -1 "$work/out"), expected Version:91"
[ "$(head -n -1 "$work/out")" = "$(head -n -1 "$work/rec.out")" ] || fail "read edited: other lines changed"
echo "ok   read at access $ver edited: the program printed the recording's value"

# A recording cut short: the program's next access beyond it ends the replay
# (status 0) unless the recording says the program ended there by itself.
head -n "$(grep -n '^ *20 ' "$rec" | cut -d: -f1)" "$rec" >"$work/cut.txt"
"${sim[@]}" --replay "$work/cut.txt" -- "$program" >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 0 ] || fail "cut recording: status $status: $(cat "$work/err")"
grep -q "end of the recording .* after access 20: the program is stopped" "$work/err" ||
  fail "cut recording: $(cat "$work/err")"
{ cat "$work/cut.txt"; echo "# end: exit status 0"; } >"$work/ended.txt"
"${sim[@]}" --replay "$work/ended.txt" -- "$program" >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 3 ] || fail "recording that ended by itself: status $status"
grep -q "diverges at access 21:" "$work/err" && grep -q "expected: the program ends (exit status 0)" "$work/err" ||
  fail "recording that ended by itself: $(cat "$work/err")"
echo "ok   recording cut after access 20: stopped, or diverged when it ended there by itself"

# --redact-key: the six key bytes of each authentication become **, the
# header says so, and the redacted recording still replays to the same output.
"${sim[@]}" --record "$work/redacted.txt" --redact-key --emulate --card mifare-classic-1k:uid=0A1B00FF --cycles 2 \
  -- "$program" >"$work/redacted.out" 2>&1 || fail "recording with --redact-key failed"
auths=$(awk '$1 ~ /^[0-9]+$/ && $6 == "FIFODataReg" && ($7 == "0x60" || $7 == "0x61")' "$work/redacted.txt" | wc -l)
stars=$(awk '$1 ~ /^[0-9]+$/ && $7 == "**"' "$work/redacted.txt" | wc -l)
[ "$auths" -gt 0 ] && [ "$stars" = $((6 * auths)) ] ||
  fail "--redact-key: $stars values removed for $auths authentications"
# The removed lines are exactly the key's: the six after command and block in the plain recording.
diff <(awk '$1 ~ /^[0-9]+$/ && $7 == "**" { print $1 }' "$work/redacted.txt") \
     <(awk '$1 ~ /^[0-9]+$/ && $6 == "FIFODataReg" && ($7 == "0x60" || $7 == "0x61") {
              for (k = 2; k < 8; k++) print $1 + k }' "$rec") >/dev/null ||
  fail "--redact-key removed other values than the key's"
grep -q '^# The sector key .* (removed here: \*\*)\.$' "$work/redacted.txt" ||
  fail "--redact-key: the header does not say so"
"${sim[@]}" --replay "$work/redacted.txt" -- "$program" >"$work/out" 2>"$work/err" ||
  fail "redacted replay: $(cat "$work/err")"
cmp -s "$work/out" "$work/redacted.out" || fail "redacted replay: output differs"
echo "ok   --redact-key: $stars key bytes of $auths authentications removed; the recording replays"

# A recording that cannot be read, or is malformed, is refused before the
# program starts (status 2, the file and the line named).
sed 's/^    10 \(.*\) 0x\(..\)$/    10 \1 0x1FF/' "$rec" >"$work/bad.txt"
line=$(grep -n '^    10 ' "$work/bad.txt" | cut -d: -f1)
for f in "$work/none.txt" "$work/bad.txt"; do
  "${sim[@]}" --replay "$f" -- "$program" >"$work/out" 2>"$work/err"
  status=$?
  [ "$status" = 2 ] || fail "$(basename "$f"): status $status, expected 2"
  [ ! -s "$work/out" ] || fail "$(basename "$f"): the program ran"
  grep -q "$(basename "$f")" "$work/err" || fail "$(basename "$f"): the file is not named: $(cat "$work/err")"
done
grep -q "line $line: bad value \"0x1FF\"" "$work/err" || fail "malformed line not named: $(cat "$work/err")"
echo "ok   a missing or malformed recording is refused with status 2"

[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
