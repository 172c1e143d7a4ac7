#!/usr/bin/env bash
# rc522d on the emulator: prints table rows in bench/run.sh's format
# (| Figure | Program / case | Measured | Expected | How obtained |).
#   idle     bus accesses per idle poll (no card; health checks averaged in)
#            and CPU time per idle poll, 60 s of virtual time
#   latency  card enters the field → its event line, in virtual time, for
#            entry times spread over the poll interval
#   fleet    N daemons (default 100) on emulated readers in real time,
#            cards arriving at random, publishing to one local mosquitto on
#            127.0.0.1: every event received exactly once after de-duplication
#            by (reader, sequence), the broker's receive rate, p99 latency
#   soak     memory and descriptors over many arrivals (default 100000)
#   api      bus accesses per idle poll and the poll-interval jitter with the
#            socket API on, 0 and 100 subscribed clients (the emulator's
#            clock follows the real one while the service waits on sockets)
#
# Usage: bench/rc522d.sh [--build DIR] [--sim RC522-SIM] [--fleet N] [--fleet-seconds S]
#                        [--arrivals N] [--only idle|latency|fleet|soak|api]
# DIR (default build-bench) holds a native build with rc522d and rc522-sim.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench sim_override="" fleet=100 fleet_s=30 arrivals=100000 only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --sim) sim_override=$2; shift ;;
    --fleet) fleet=$2; shift ;;
    --fleet-seconds) fleet_s=$2; shift ;;
    --arrivals) arrivals=$2; shift ;;
    --only) only=$2; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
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
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
row() { printf '| %s | %s | %s | %s | %s |\n' "$@"; }
want() { [ -z "$only" ] || [ "$only" = "$1" ]; }
config() {  # config FILE NAME [extra toml]
  printf '[service]\nhealth_interval_ms = 5000\n[[reader]]\nname = "%s"\n%s\n' "$2" "${3:-}" >"$1"
}
ms_of() { python3 -c 'import sys,datetime; t=datetime.datetime.strptime(sys.argv[1],"%Y-%m-%dT%H:%M:%S.%fZ"); print(int((t-datetime.datetime(1970,1,1)).total_seconds()*1000+0.5))' "$1"; }

if want idle; then
  config "$work/idle.toml" idle
  secs=60
  /usr/bin/time -f '%U %S' -o "$work/idle.time" "$sim" --duration $((secs * 1000)) --trace "$work/idle.trace" \
    -- "$daemon" --config "$work/idle.toml" >/dev/null 2>"$work/idle.err"
  polls=$(grep -c '^PCD -> WUPA' "$work/idle.trace")
  init=$(awk '/^[RW] /{n++} /^PCD -> WUPA/{print n; exit}' "$work/idle.trace")
  total=$(grep -cE '^[RW] ' "$work/idle.trace")
  per=$(awk -v t="$total" -v i="$init" -v p="$polls" 'BEGIN{printf "%.2f", (t-i)/p}')
  cpu=$(awk -v p="$polls" '{printf "%.0f µs", ($1+$2)*1e6/p}' "$work/idle.time")
  row "bus accesses per idle poll" "rc522d, SPI, no card" "$per" "<= 12" \
      "register accesses in rc522-sim's trace of ${secs} s virtual time after the set-up, over its $polls WUPAs (health checks every 5 s included)"
  row "CPU time per idle poll" "rc522d, SPI, no card" "$cpu" "-" \
      "user+system time (time(1)) of the whole emulated ${secs} s run over $polls polls; includes the emulator's own work"
fi

if want latency; then
  config "$work/lat.toml" lat
  worst=0 sum=0 n=0
  for offset in 0 13 27 41 55 69 83 97; do
    t=$((1000 + offset))
    "$sim" --duration 2000 --line "card A mifare-classic-1k:uid=0A1B00FF" --line "A enters at $t ms" \
      -- "$daemon" --config "$work/lat.toml" >"$work/lat.out" 2>"$work/lat.err"
    start=$(sed -n 's/.* starting at \([^ ]*\) with .*/\1/p' "$work/lat.err")
    ev=$(sed -n 's/.*"time":"\([^"]*\)".*"event":"arrived".*/\1/p' "$work/lat.out" | head -1)
    [ -n "$start" ] && [ -n "$ev" ] || { echo "bench/rc522d.sh: latency run at $t ms gave no arrival" >&2; cat "$work/lat.err" >&2; exit 1; }
    d=$(( $(ms_of "$ev") - $(ms_of "$start") - t ))
    sum=$((sum + d)) n=$((n + 1))
    [ $d -gt $worst ] && worst=$d
  done
  row "card enters → event line" "rc522d, poll 100 ms" "max $worst ms, mean $((sum / n)) ms" "<= 120 ms (poll interval + 20 ms)" \
      "virtual time: event's time minus the start time rc522d logs minus the entry time, entries at 1000-1097 ms (8 runs)"
fi

if want fleet; then
  command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ] || { row "fleet" "-" "not measured" "-" "mosquitto is not installed (Debian package mosquitto)"; exit 0; }
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\n' "$port" >"$work/mq.conf"
  [ "$(id -u)" -eq 0 ] && echo "user root" >>"$work/mq.conf"
  /usr/sbin/mosquitto -c "$work/mq.conf" 2>"$work/mq.log" & pids+=($!)
  sleep 0.5
  mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -t 'fleet/+/+/event' -F '%U %t %p' >"$work/sub.out" & sub=$!; pids+=($sub)
  sleep 0.5
  start_s=$(date +%s.%N)
  for i in $(seq 1 "$fleet"); do
    b=$(printf 'b%03d' "$i")
    config "$work/$b.toml" door "[mqtt]
host = \"127.0.0.1\"
port = $port
prefix = \"fleet/$b\"
client_id = \"rc522d-$b\""
    # Cards arriving at random: one enters every 1-4 s and stays 0.5-2 s.
    python3 - "$i" "$fleet_s" >"$work/$b.scn" <<'PY'
import random, sys
r = random.Random(int(sys.argv[1])); end = int(sys.argv[2]) * 1000 - 3000; t = r.randint(300, 1500); k = 0
print("duration %d" % (int(sys.argv[2]) * 1000))
while t < end:
    k += 1; print("card C%d mifare-classic-1k:uid=%08X" % (k, r.getrandbits(32) & 0x7FFFFFFF))
    print("C%d enters at %d ms" % (k, t)); stay = r.randint(500, 2000); print("C%d leaves at %d ms" % (k, t + stay)); t += stay + r.randint(1000, 3000)
PY
    "$sim" --real-time --scenario "$work/$b.scn" -- "$daemon" --config "$work/$b.toml" >"$work/$b.out" 2>"$work/$b.err" & pids+=($!)
  done
  # Wait for the daemons (their scenarios end them), then give the last messages a moment.
  for p in "${pids[@]:2}"; do wait "$p" 2>/dev/null || true; done
  end_s=$(date +%s.%N)
  sleep 2
  kill "$sub" 2>/dev/null || true
  python3 - "$work" "$fleet" "$start_s" "$end_s" <<'PY' >"$work/fleet.rows"
import json, sys, os, datetime
work, n, t0, t1 = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
def ms(s): return (datetime.datetime.strptime(s, "%Y-%m-%dT%H:%M:%S.%fZ") - datetime.datetime(1970, 1, 1)).total_seconds()
sent = {}
for i in range(1, n + 1):
    b = "b%03d" % i
    for line in open(os.path.join(work, b + ".out")):
        e = json.loads(line); sent[(b, e["reader"], e["seq"])] = e
got, lat, total = {}, [], 0
for line in open(os.path.join(work, "sub.out"), errors="replace"):
    parts = line.rstrip("\n").split(" ", 2)
    if len(parts) < 3: continue
    total += 1
    board = parts[1].split("/")[1]; e = json.loads(parts[2]); key = (board, e["reader"], e["seq"])
    if key not in got: got[key] = e; lat.append(float(parts[0]) - ms(e["time"]))
missing = [k for k in sent if k not in got]; extra = [k for k in got if k not in sent]
lat.sort(); p99 = lat[int(0.99 * (len(lat) - 1))] * 1000 if lat else float("nan")
print("%d\t%d\t%d\t%d\t%d\t%.1f\t%.1f" % (len(sent), len(got), total, len(missing), len(extra), total / (t1 - t0), p99))
PY
  IFS=$'\t' read -r nsent ngot ntotal nmiss nextra rate p99 <"$work/fleet.rows"
  row "fleet: events received once" "$fleet daemons, ${fleet_s} s" "$ngot of $nsent ($nmiss missing, $nextra unknown; $ntotal messages before de-dup)" "all, exactly once" \
      "rc522-sim --real-time per daemon, random arrivals; mosquitto_sub (QoS 1) on fleet/+/+/event, de-duplicated by (board, reader, seq), compared with each daemon's own event lines"
  row "fleet: broker receive rate" "$fleet daemons" "$rate msg/s" "-" "messages the subscriber got over the run's wall-clock time"
  row "fleet: p99 latency" "$fleet daemons" "$p99 ms" "-" "subscriber's receive time (mosquitto_sub %U) minus the event's time, 99th percentile"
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
  wait "$sp" || true
  got=$(grep -c '"event":"arrived"' "$work/soak.out" || true)
  first=${samples[1]:-?} last=${samples[-1]:-?}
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
