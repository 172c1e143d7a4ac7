#!/usr/bin/env bash
# Fault sweep of one program on its bus: runs the first three poll cycles once
# for every register access k of a clean run, with access k failing the way
# the bus fails it (rc522-sim: "bus fails at access k").  Every run must get
# through all three cycles (three request status lines, exit status 0 when
# the emulator stops it), print the transport's failure text exactly once
# for the failed access where the transport has one, and neither crash,
# hang nor produce a sanitizer report.  The SPI programs also run once with
# each configuration request of spi_init failing: rfid_launcher must end with
# status 255 after that request's message alone, rfid_spi_poll must go on.
#
# Usage: fault_sweep.sh PROGRAM-NAME BUS PROGRAM -- RC522-SIM-COMMAND...
#   PROGRAM-NAME  rfid_spi_poll, rfid_i2c_poll, rfid_i2c_poll_lite, rfid_dev_poll, rfid_launcher
#   BUS           spi, i2c or chardev
#   PROGRAM       the program's path
#   RC522-SIM-COMMAND  how to run rc522-sim (with its qemu runner in cross builds)
# Environment: RFID_SWEEP_TIMEOUT seconds per run (default 60);
#   RFID_SWEEP_MODE all (default) or sites: fail every access, or sample by
#   site (tests/sweeps/sweep_sites.py: the first, second and last access of
#   each busy-wait run and every access outside them; CI samples this way
#   where each run goes through qemu-user or the sanitizers);
#   RFID_SWEEP_OFFSET n (default 0): which middle access of each busy-wait
#   run the site sample adds (each build a different one);
#   RFID_SWEEP_STRIDE s (default 1, mode all): fail only accesses 1, 1+s, ...
set -uo pipefail
name=$1 bus=$2 program=$3
shift 3
[ "${1:-}" = "--" ] && shift
sim=("$@")
timeout_s=${RFID_SWEEP_TIMEOUT:-60}
stride=${RFID_SWEEP_STRIDE:-1}
mode=${RFID_SWEEP_MODE:-all}
offset=${RFID_SWEEP_OFFSET:-0}
cycles=3
card="mifare-classic-1k:uid=11223344"

. "$(dirname "$0")/common.sh"
sweep_work fault-sweep
standin sudo  # the launcher runs its command through sudo each time the card answers

run() {  # run OUT ERR [rc522-sim options...]
  local out=$1 err=$2
  shift 2
  timeout -k 5 "$timeout_s" "${sim[@]}" --card "$card" --cycles "$cycles" "$@" -- "$program" >"$out" 2>"$err"
}

# The clean run: how many register accesses three cycles make, and which are reads.
if ! run "$work/clean.out" "$work/clean.err" --trace "$work/clean.trace"; then
  echo "fault sweep $name: the clean run failed"; cat "$work/clean.err"; exit 1
fi
mapfile -t kinds < <(grep -E '^[RW] ' "$work/clean.trace" | cut -c1)
n=${#kinds[@]}
if [ "$n" -eq 0 ]; then
  echo "fault sweep $name: the clean run made no register access"; exit 1
fi

mapfile -t chosen < <(python3 "$(dirname "$0")/sweep_sites.py" "$work/clean.trace" --mode "$mode" \
                                 --offset "$offset" --stride "$stride")
if [ "${#chosen[@]}" -eq 0 ]; then
  echo "fault sweep $name: no access chosen from the clean run's $n (mode $mode)"; exit 1
fi
sites=$(python3 "$(dirname "$0")/sweep_sites.py" "$work/clean.trace" --mode "$mode" --offset "$offset" \
                --stride "$stride" --report)

case $bus in
  spi) read_text=("ReadRawRC SPI_IOC_MESSAGE send fail"); write_text=("WriteRawRC SPI_IOC_MESSAGE send fail") ;;
  i2c) read_text=("Unable to send data" "i2c_read err "); write_text=("Unable to send data" "i2c_write err ") ;;
  chardev) read_text=("read error "); write_text=() ;;  # a failed write is not reported
  *) echo "fault sweep: unknown bus '$bus'"; exit 2 ;;
esac
all_texts=("ReadRawRC SPI_IOC_MESSAGE send fail" "WriteRawRC SPI_IOC_MESSAGE send fail"
           "Unable to send data" "i2c_read err " "i2c_write err " "read error ")

count() { grep -o -F -- "$1" "$2" | wc -l; }

failures=0
runs=0
fail() {
  failures=$((failures + 1))
  if [ "$failures" -le 10 ]; then
    echo "fault sweep $name: $what: $*"
    tail -5 "$work/run.err" | sed 's/^/    stderr: /'
  fi
}

for k in "${chosen[@]}"; do
  runs=$((runs + 1))
  what="access $k (${kinds[k - 1]})"
  run "$work/run.out" "$work/run.err" --line "bus fails at access $k"
  rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then fail "hung (killed after ${timeout_s}s)"; continue; fi
  if [ "$rc" -ne 0 ]; then fail "exit status $rc"; continue; fi
  if grep -q -E 'Sanitizer|runtime error:' "$work/run.err"; then fail "sanitizer report"; continue; fi
  requests=$(count "---PcdRequest:" "$work/run.out")
  if [ "$requests" -ne "$cycles" ]; then fail "$requests request lines in $cycles cycles"; continue; fi
  if [ "${kinds[k - 1]}" = R ]; then expect=("${read_text[@]}"); else expect=("${write_text[@]}"); fi
  for t in "${all_texts[@]}"; do
    want=0
    for e in "${expect[@]}"; do [ "$e" = "$t" ] && want=1; done
    # "Unable to send data" precedes both I2C texts; count it once.
    got=$(count "$t" "$work/run.out")
    if [ "$got" -ne "$want" ]; then fail "\"$t\" printed $got times, expected $want"; break; fi
  done
done

# SPI programs: each of the six configuration requests of spi_init failing.
# rfid_launcher ends at once with status 255 after the request's message;
# rfid_spi_poll goes on through its cycles.
config_runs=0
if [ "$bus" = spi ]; then
  config_text=("can't set spi mode" "can't get spi mode" "can't set bits per word"
               "can't get bits per word" "can't set max speed hz" "can't get max speed hz")
  for ((k = 1; k <= 6; k++)); do
    config_runs=$((config_runs + 1))
    what="configuration request $k failing"
    run "$work/run.out" "$work/run.err" --line "spi config fails at request $k"
    rc=$?
    text=${config_text[k - 1]}
    if [ "$name" = rfid_launcher ]; then
      if [ "$rc" -ne 255 ]; then fail "exit status $rc, expected 255"; continue; fi
      if [ "$(cat "$work/run.out")" != "$text" ]; then fail "printed \"$(head -c 200 "$work/run.out")\""; fi
    else
      if [ "$rc" -ne 0 ]; then fail "exit status $rc"; continue; fi
      if [ "$(count "$text" "$work/run.out")" -ne 1 ]; then fail "\"$text\" not printed once"; fi
      requests=$(count "---PcdRequest:" "$work/run.out")
      if [ "$requests" -ne "$cycles" ]; then fail "$requests request lines in $cycles cycles"; fi
    fi
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "fault sweep $name: $failures of $((runs + config_runs)) runs failed"
  exit 1
fi
reads=0
for k in "${chosen[@]}"; do [ "${kinds[k - 1]}" = R ] && reads=$((reads + 1)); done
sampled=""
[ "$runs" -lt "$n" ] && sampled=" ($mode of $n accesses: ${sites#* accesses at })"
config=""
[ "$config_runs" -gt 0 ] && config=", and $config_runs runs with one SPI configuration request failing"
echo "fault sweep $name: $runs runs$sampled, $reads failed reads and $((runs - reads)) failed writes," \
  "each went on through $cycles cycles$config"
