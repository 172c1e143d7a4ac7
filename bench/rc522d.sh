#!/usr/bin/env bash
# rc522d on the emulator: prints table rows in bench/run.sh's format
# (| Figure | Program / case | Measured | Expected | How obtained |).
#   idle     bus accesses and bus system calls per idle poll on SPI and I2C
#            (no card; health checks averaged in), CPU time per idle poll
#            (difference of a 10 h and a 1 h virtual run, perf)
#   card     bus accesses per poll with one card resting
#   latency  card enters the field → its event line, in virtual time, for
#            100 entry times 1 ms apart over the poll interval, SPI and I2C
#   blind    the blind window after a chip reset (reset → the card's event)
#   fleet    N daemons (default 100) on emulated readers in real time,
#            cards arriving at random, publishing to one local mosquitto on
#            127.0.0.1: every event received exactly once after de-duplication
#            by (reader, sequence), the broker's receive rate, p99 latency
#   soak     memory and descriptors over many arrivals (default 20000: rc522-sim
#            reads a scenario file of at most 1 MiB, about 23000 arrivals)
#   api      bus accesses per idle poll and the poll-interval jitter with the
#            socket API on, 0 and 100 subscribed clients (the emulator's
#            clock follows the real one while the service waits on sockets)
#
# Usage: bench/rc522d.sh [--build DIR] [--sim RC522-SIM] [--fleet N] [--fleet-seconds S]
#                        [--arrivals N] [--only idle|card|latency|blind|fleet|soak|api] [--keep]
# DIR (default build-bench) holds a native build with rc522d and rc522-sim.
# --keep leaves the working folder (every daemon's output and log, the
# broker's log, the subscriber's messages) and names it on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench sim_override="" fleet=100 fleet_s=30 arrivals=20000 only="" keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --sim) sim_override=$2; shift ;;
    --fleet) fleet=$2; shift ;;
    --fleet-seconds) fleet_s=$2; shift ;;
    --arrivals) arrivals=$2; shift ;;
    --only) only=$2; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,/^# DIR/p' "$0"; exit 0 ;;
    *) echo "bench/rc522d.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
daemon=$build/rc522d/rc522d sim=${sim_override:-$build/emulator/device/rc522-sim}
for f in "$daemon" "$sim"; do
  [ -x "$f" ] || { echo "bench/rc522d.sh: $f is missing: build $build first (cmake --build $build)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/rc522d-bench.XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$keep" ]; then echo "bench/rc522d.sh: kept $work" >&2; else rm -rf "$work"; fi; }
trap cleanup EXIT
row() { printf '| %s | %s | %s | %s | %s |\n' "$@"; }
want() { [ -z "$only" ] || [ "$only" = "$1" ]; }
config() {  # config FILE NAME [extra toml]
  printf '[service]\nhealth_interval_ms = 5000\n[[reader]]\nname = "%s"\n%s\n' "$2" "${3:-}" >"$1"
}
ms_of() { python3 -c 'import sys,datetime; t=datetime.datetime.strptime(sys.argv[1],"%Y-%m-%dT%H:%M:%S.%fZ"); print(int((t-datetime.datetime(1970,1,1)).total_seconds()*1000+0.5))' "$1"; }

# Latency runs: card A enters at each offset (ms after 1000 ms); prints one
# "ms" figure per run (event time minus the start rc522d logs minus the entry).
latencies() {  # CONFIG OFFSETS... (reads $extra_lines)
  local cfg=$1; shift
  for offset in "$@"; do
    t=$((1000 + offset))
    "$sim" --duration $((t + 1000)) --line "card A mifare-classic-1k:uid=0A1B00FF" --line "A enters at $t ms" $extra_lines \
      -- "$daemon" --config "$cfg" >"$work/lat.out" 2>"$work/lat.err"
    start=$(sed -n 's/.* starting at \([^ ]*\) with .*/\1/p' "$work/lat.err")
    ev=$(sed -n 's/.*"time":"\([^"]*\)".*"event":"arrived".*/\1/p' "$work/lat.out" | head -1)
    [ -n "$start" ] && [ -n "$ev" ] || { echo "bench/rc522d.sh: run with entry at $t ms gave no arrival" >&2; cat "$work/lat.err" >&2; exit 1; }
    echo $(( $(ms_of "$ev") - $(ms_of "$start") - t + ${base_ms:-0} ))
  done
}
stats() {  # prints "min M, mean M, p90 P, max X (N runs)" of the numbers on stdin
  sort -n | awk '{v[NR]=$1; s+=$1} END{p=v[int(0.9*(NR-1))+1]; printf "min %d, mean %.1f, p90 %d, max %d ms (%d runs)", v[1], s/NR, p, v[NR], NR}'
}
maxof() { sort -n | tail -1; }
meanof() { awk '{s+=$1} END{printf "%.1f", s/NR}'; }

if want idle; then
  counter=$build/bench/libbench_syscall_count.so
  preload=$(ls "$build"/emulator/device/librc522sim-*.so | head -n1)
  for bus in spi i2c; do
    config "$work/idle-$bus.toml" idle "bus = \"$bus\""
    secs=60
    "$sim" --duration $((secs * 1000)) --trace "$work/idle.trace" -- "$daemon" --config "$work/idle-$bus.toml" >/dev/null 2>"$work/idle.err"
    polls=$(grep -c '^PCD -> WUPA' "$work/idle.trace")
    init=$(awk '/^[RW] /{n++} /^PCD -> WUPA/{print n; exit}' "$work/idle.trace")
    total=$(grep -cE '^[RW] ' "$work/idle.trace")
    per=$(awk -v t="$total" -v i="$init" -v p="$polls" 'BEGIN{printf "%.2f", (t-i)/p}')
    row "bus accesses per idle poll" "rc522d, $bus, no card" "$per" "<= 6" \
        "register accesses in rc522-sim's trace of ${secs} s virtual time after the set-up, over its $polls WUPAs: each 5 (Transceive written over the one that timed out, the WUPA byte, the flag clear, StartSend, ComIrqReg), and a health check every 5 s (50 polls) of 8 reads"
    # System calls: the preloaded counter (bench/syscall_count.cpp) in runs of
    # 60 s and 120 s virtual time; their difference over the 600 polls between.
    if [ -f "$counter" ]; then
      for d in 60000 120000; do
        env RC522_SIM=1 RC522_SIM_LINES="duration $d" BENCH_SYSCALL_OUT="$work/sc.$d" LD_PRELOAD="$counter:$preload" \
          "$daemon" --config "$work/idle-$bus.toml" >/dev/null 2>&1 || true
      done
      read -r i1 s1 <"$work/sc.60000"; read -r i2 s2 <"$work/sc.120000"
      row "bus system calls per idle poll" "rc522d, $bus, no card" "$(awk -v a="$i1" -v b="$i2" 'BEGIN{printf "%.2f", (b-a)/600}')" "<= 2" \
          "preloaded counter of SPI_IOC_MESSAGE/I2C_RDWR ioctls (bench/syscall_count.cpp), (120 s run - 60 s run) / 600 polls: the writes in one, the look at ComIrqReg in one (with the health check's 8 reads when it is due); sleeps per poll: $(awk -v a="$s1" -v b="$s2" 'BEGIN{printf "%.2f", (b-a)/600}')"
    fi
  done
  # CPU: task-clock (perf stat) of two runs, 1 h and 10 h of virtual time;
  # the difference over the 324000 polls between is the cost of a poll with
  # the emulator.  rc522d's part: the samples outside the emulator's library
  # in perf record of the 10 h run (libc, libstdc++ and the kernel counted to
  # rc522d, which makes its part an upper bound).
  if command -v perf >/dev/null && perf stat -e task-clock true >/dev/null 2>&1; then
    cfg=$work/idle-spi.toml
    for h in 1 10; do
      perf stat -x, -e task-clock -o "$work/cpu.$h" "$sim" --duration $((h * 3600000)) -- "$daemon" --config "$cfg" >/dev/null 2>&1
    done
    c1=$(awk -F, '/task-clock/{print $1}' "$work/cpu.1") c10=$(awk -F, '/task-clock/{print $1}' "$work/cpu.10")
    both=$(awk -v a="$c1" -v b="$c10" 'BEGIN{printf "%.3f", (b-a)*1000/324000}')
    perf record -q -e task-clock -o "$work/perf.data" -- "$sim" --duration 36000000 -- "$daemon" --config "$cfg" >/dev/null 2>&1
    sim_share=$(perf report -i "$work/perf.data" --sort dso --stdio 2>/dev/null | awk '/librc522sim|rc522-sim *$/{gsub("%","",$1); s+=$1} END{printf "%.1f", s}')
    alone=$(awk -v b="$both" -v s="$sim_share" 'BEGIN{printf "%.3f", b*(100-s)/100}')
    row "CPU time per idle poll" "rc522d + emulator, SPI, no card" "$both µs" "-" \
        "perf stat task-clock: (10 h run - 1 h run of virtual time) / 324000 polls; 1 h: ${c1} ms, 10 h: ${c10} ms"
    row "CPU time per idle poll" "rc522d alone, SPI, no card" "$alone µs" "-" \
        "the line above times the share of perf record samples (10 h run) outside librc522sim and rc522-sim (${sim_share} % inside)"
  else
    row "CPU time per idle poll" "rc522d, SPI" "not measured" "-" "perf is not usable here (package linux-perf, kernel.perf_event_paranoid)"
  fi
fi

if want card; then
  config "$work/card.toml" card
  "$sim" --duration 3000 --line "card A mifare-classic-1k:uid=0A1B00FF" --trace "$work/card.trace" \
    -- "$daemon" --config "$work/card.toml" >/dev/null 2>&1
  # Accesses from each WUPA to the next, for the polls that found the card (a SAK line), after the first.
  per=$(awk '/^PCD -> WUPA/{if (n && sak) {c++; s+=n} n=0; sak=0} /^[RW] /{n++} /^PICC <- SAK/{sak=1}
             END{printf "%.1f (%d polls)", s/c, c}' "$work/card.trace")
  row "bus accesses per poll with a card" "rc522d, SPI, one 4-byte 1K card resting" "$per" "<= 60" \
      "register accesses between one WUPA and the next in rc522-sim's trace of 3 s virtual time, polls that selected the card (health checks excluded)"
fi

if want latency; then
  offsets=$(seq 0 99)  # 100 entries 1 ms apart: uniform over the 100 ms poll interval
  extra_lines=""
  config "$work/lat-spi.toml" lat
  row "card enters → event line" "rc522d, SPI, poll 100 ms" "$(latencies "$work/lat-spi.toml" $offsets | stats)" \
      "mean <= 60 ms, max <= 110 ms" \
      "virtual time: event's time minus the start time rc522d logs minus the entry time, entries at 1000-1099 ms"
  config "$work/lat-i2c.toml" lat 'bus = "i2c"'
  row "card enters → event line" "rc522d, I2C (420 µs an access), poll 100 ms" "$(latencies "$work/lat-i2c.toml" $offsets | stats)" \
      "max <= 145 ms" \
      "as above over I2C; rc522-sim's I2C access costs 420 µs of virtual time (a register access at 100 kHz), each message of a batch its own"
fi

if want blind; then
  # The chip resets itself (power-on values: timer stopped, antenna off) and a
  # card enters at the same moment: the time to the card's event is the
  # blind window (the poll that notices, the recovery, the poll that sees the card).
  config "$work/blind.toml" blind
  for offset in $(seq 0 5 95); do
    t=$((1000 + offset))
    "$sim" --duration $((t + 1500)) --line "card A mifare-classic-1k:uid=0A1B00FF" --line "chip resets at $t ms" \
      --line "A enters at $t ms" -- "$daemon" --config "$work/blind.toml" >"$work/blind.out" 2>"$work/blind.err"
    start=$(sed -n 's/.* starting at \([^ ]*\) with .*/\1/p' "$work/blind.err")
    ev=$(sed -n 's/.*"time":"\([^"]*\)".*"event":"arrived".*/\1/p' "$work/blind.out" | head -1)
    [ -n "$start" ] && [ -n "$ev" ] || { echo "bench/rc522d.sh: no arrival after a reset at $t ms" >&2; cat "$work/blind.err" >&2; exit 1; }
    echo $(( $(ms_of "$ev") - $(ms_of "$start") - t ))
  done >"$work/blind.ms"
  row "blind window after a chip reset" "rc522d, SPI, poll 100 ms, health check 5 s" "$(stats <"$work/blind.ms")" "<= 200 ms (two poll intervals)" \
      "virtual time: chip resets and a card enters at the same moment, 20 moments 5 ms apart over the interval; the card's event time minus that moment"
fi

if want fleet; then
  command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ] || { row "fleet" "-" "not measured" "-" "mosquitto is not installed (Debian package mosquitto)"; exit 0; }
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # Persistence, so that the subscriber's session (and the messages queued
  # for it) survives the broker's restart in the middle of the run.
  printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\npersistence true\npersistence_location %s/\n' \
    "$port" "$work" >"$work/mq.conf"
  [ "$(id -u)" -eq 0 ] && echo "user root" >>"$work/mq.conf"
  /usr/sbin/mosquitto -c "$work/mq.conf" 2>"$work/mq.log" & broker=$!; pids+=($broker)
  sleep 0.5
  mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -c -i rc522d-bench-sub -t 'fleet/+/+/event' -F '%U %t %p' >"$work/sub.out" & sub=$!; pids+=($sub)
  sleep 0.5
  # Cards arriving at random: one enters every 1-4 s and stays 0.5-2 s.
  # Every scenario is written first, so that the daemons start together.
  python3 - "$work" "$fleet" "$fleet_s" <<'PY'
import os, random, sys
work, n, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(1, n + 1):
    r = random.Random(i); end = secs * 1000 - 3000; t = r.randint(300, 1500); k = 0
    with open(os.path.join(work, "b%03d.scn" % i), "w") as f:
        print("duration %d" % (secs * 1000), file=f)
        while t < end:
            k += 1; print("card C%d mifare-classic-1k:uid=%08X" % (k, r.getrandbits(32) & 0x7FFFFFFF), file=f)
            print("C%d enters at %d ms" % (k, t), file=f); stay = r.randint(500, 2000)
            print("C%d leaves at %d ms" % (k, t + stay), file=f); t += stay + r.randint(1000, 3000)
PY
  start_s=$(date +%s.%N)
  for i in $(seq 1 "$fleet"); do
    b=$(printf 'b%03d' "$i")
    config "$work/$b.toml" door "[mqtt]
host = \"127.0.0.1\"
port = $port
prefix = \"fleet/$b\"
client_id = \"rc522d-$b\""
    "$sim" --real-time --scenario "$work/$b.scn" -- "$daemon" --config "$work/$b.toml" >"$work/$b.out" 2>"$work/$b.err" & pids+=($!)
  done
  # The broker restarts half-way through the run, while every daemon runs:
  # stopped, 2 s away, started on the same port.  The daemons reconnect and
  # send what waited and what was in flight again (QoS 1): duplicates the
  # subscriber sees, de-duplicated below.
  sleep "$(python3 -c 'import sys; print(max(0.0, float(sys.argv[1]) + int(sys.argv[2]) / 2 - float(sys.argv[3])))' "$start_s" "$fleet_s" "$(date +%s.%N)")"
  kill "$broker" 2>/dev/null || true
  wait "$broker" 2>/dev/null || true
  sleep 2
  /usr/sbin/mosquitto -c "$work/mq.conf" 2>>"$work/mq.log" & broker=$!; pids+=($broker)
  # Wait for the daemons (their scenarios end them), then give the last messages a moment.
  for p in "${pids[@]:2}"; do [ "$p" = "$broker" ] || wait "$p" 2>/dev/null || true; done
  end_s=$(date +%s.%N)
  sleep 2
  kill "$sub" 2>/dev/null || true
  python3 - "$work" "$fleet" "$start_s" "$end_s" <<'PY' >"$work/fleet.rows"
import json, sys, os, datetime
work, n, t0, t1 = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
def ms(s): return (datetime.datetime.strptime(s, "%Y-%m-%dT%H:%M:%S.%fZ") - datetime.datetime(1970, 1, 1)).total_seconds()
sent, entered = {}, {}
for i in range(1, n + 1):
    b = "b%03d" % i
    for line in open(os.path.join(work, b + ".out")):
        e = json.loads(line); sent[(b, e["reader"], e["seq"])] = e
    # The card's entry in wall time: the start rc522d logs plus the scenario's entry time.
    start = None
    for line in open(os.path.join(work, b + ".err")):
        if " starting at " in line: start = ms(line.split(" starting at ")[1].split(" ")[0])
    uid_of = {}
    for line in open(os.path.join(work, b + ".scn")):
        w = line.split()
        if w[0] == "card": uid_of[w[1]] = w[2].split("uid=")[1].lower()
        elif len(w) > 1 and w[1] == "enters" and start is not None: entered[(b, uid_of[w[0]])] = start + int(w[3]) / 1000.0
got, lat, total = {}, [], 0
for line in open(os.path.join(work, "sub.out"), errors="replace"):
    parts = line.rstrip("\n").split(" ", 2)
    if len(parts) < 3: continue
    total += 1
    board = parts[1].split("/")[1]; e = json.loads(parts[2]); key = (board, e["reader"], e["seq"])
    if key not in got:
        got[key] = e
        if e["event"] == "arrived" and (board, e["uid"]) in entered: lat.append(float(parts[0]) - entered[(board, e["uid"])])
missing = [k for k in sent if k not in got]; extra = [k for k in got if k not in sent]
for k in missing: print("bench/rc522d.sh: fleet: not received: %s %s" % (k, json.dumps(sent[k])), file=sys.stderr)
lat.sort(); q = lambda f: lat[int(f * (len(lat) - 1))] * 1000 if lat else float("nan")
print("%d\t%d\t%d\t%d\t%d\t%.1f\t%.1f\t%.1f\t%.1f\t%d" % (len(sent), len(got), total, len(missing), len(extra), total / (t1 - t0),
      q(0.5), q(0.99), q(1.0), len(lat)))
PY
  IFS=$'\t' read -r nsent ngot ntotal nmiss nextra rate p50 p99 pmax nlat <"$work/fleet.rows"
  row "fleet: events received once" "$fleet daemons, ${fleet_s} s, broker restarted at $((fleet_s / 2)) s" "$ngot of $nsent ($nmiss missing, $nextra unknown; $ntotal messages before de-dup, $((ntotal - ngot)) duplicates)" "all, exactly once" \
      "rc522-sim --real-time per daemon, random arrivals; mosquitto (persistence) stopped with SIGTERM half-way and started again 2 s later; mosquitto_sub (QoS 1, persistent session) on fleet/+/+/event, de-duplicated by (board, reader, seq), compared with each daemon's own event lines"
  row "fleet: broker receive rate" "$fleet daemons" "$rate msg/s" "-" "messages the subscriber got over the run's wall-clock time"
  row "fleet: card enters → event at the subscriber" "$fleet daemons, $nlat arrivals" "median $p50 ms, p99 $p99 ms, max $pmax ms" "-" \
      "subscriber's receive time (mosquitto_sub %U) minus the card's entry (the start rc522d logs plus the scenario's entry time), arrivals only; the restart's outage included"
fi

if want soak; then
  config "$work/soak.toml" soak "poll_interval_ms = 20
misses = 1"
  python3 - "$arrivals" >"$work/soak.scn" <<'PY'
import sys
n = int(sys.argv[1]); print("card A mifare-classic-1k:uid=0A1B00FF"); print("duration %d" % (n * 100 + 500))
for k in range(n): print("A enters at %d ms" % (k * 100 + 50)); print("A leaves at %d ms" % (k * 100 + 100))
PY
  "$sim" --scenario "$work/soak.scn" -- "$daemon" --config "$work/soak.toml" >"$work/soak.out" 2>"$work/soak.err" & sp=$!; pids+=($sp)
  sleep 1
  samples=()
  while kill -0 "$sp" 2>/dev/null; do
    dpid=$(pgrep -P "$sp" -n rc522d 2>/dev/null || echo "$sp")
    rss=$(awk '/VmRSS/{print $2}' "/proc/$dpid/status" 2>/dev/null || true)
    fds=$(ls "/proc/$dpid/fd" 2>/dev/null | wc -l)
    [ -n "$rss" ] && samples+=("$rss:$fds")
    sleep 2
  done
  wait "$sp" || { echo "bench/rc522d.sh: the soak run failed:" >&2; cat "$work/soak.err" >&2; exit 1; }
  got=$(grep -c '"event":"arrived"' "$work/soak.out" || true)
  first=? last=?  # a run shorter than the first sample leaves none
  [ ${#samples[@]} -gt 1 ] && first=${samples[1]}
  [ ${#samples[@]} -gt 0 ] && last=${samples[${#samples[@]} - 1]}
  row "soak: memory and descriptors" "rc522d, $arrivals arrivals" "$got arrivals; RSS/fds ${first%%:*} kB/${first##*:} → ${last%%:*} kB/${last##*:}" "steady" \
      "virtual time, a card entering and leaving every 100 ms; /proc/PID/status VmRSS and /proc/PID/fd sampled every 2 s of wall time (${#samples[@]} samples, second and last shown)"
fi

if want api; then
  secs=20
  for n in 0 100; do
    config "$work/api$n.toml" idle "[api]
socket = \"$work/api$n.sock\""
    /usr/bin/time -f '%U %S' -o "$work/api$n.time" "$sim" --duration $((secs * 1000)) --trace "$work/api$n.trace" \
      -- "$daemon" --config "$work/api$n.toml" >/dev/null 2>"$work/api$n.err" &
    sim_pid=$!
    # n clients, each subscribed, held open (and read) until the service ends.
    python3 - "$work/api$n.sock" "$n" <<'PY' &
import os, select, socket, sys, time
path, n = sys.argv[1], int(sys.argv[2])
deadline = time.time() + 10
while not os.path.exists(path) and time.time() < deadline:
    time.sleep(0.01)
conns = []
for _ in range(n):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(b'{"id":1,"method":"subscribe"}\n')
    conns.append(s)
while conns:
    for s in select.select(conns, [], [], 1)[0]:
        if not s.recv(65536):
            conns.remove(s)
PY
    client_pid=$!
    wait "$sim_pid"
    kill "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
    polls=$(grep -c '^PCD -> WUPA' "$work/api$n.trace")
    init=$(awk '/^[RW] /{n++} /^PCD -> WUPA/{print n; exit}' "$work/api$n.trace")
    total=$(grep -cE '^[RW] ' "$work/api$n.trace")
    per=$(awk -v t="$total" -v i="$init" -v p="$polls" 'BEGIN{printf "%.2f", (t-i)/p}')
    # The chip's time of each poll: its WUPA's timer event.
    jitter=$(awk '/^PCD -> WUPA/{w=1; next} w && /^CHIP .* at .* us$/{t=$(NF-1); if (p) {d=(t-p)/1000-100; if (d<0) d=-d; s+=d; n++; if (d>m) m=d} p=t; w=0}
                  END{printf "max %.2f ms, mean %.3f ms", m, s/n}' "$work/api$n.trace")
    row "bus accesses per idle poll, API on" "rc522d, $n subscribed clients" "$per" "<= 12" \
        "register accesses in rc522-sim's trace of ${secs} s after the set-up, over its $polls WUPAs"
    row "poll-interval jitter, API on" "rc522d, $n subscribed clients, poll 100 ms" "$jitter" "-" \
        "deviation of each interval between consecutive polls from 100 ms (the chip's time of each WUPA's timer event in the trace; the clock follows the real one while the service waits on its sockets)"
  done
fi
