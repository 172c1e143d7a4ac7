#!/usr/bin/env bash
# Builds the programs, the emulator and the benchmarks, measures, and prints
# one table: bus accesses per cycle against the count the driver's algorithms
# give, user-space instructions per register access against a bare system-call
# loop, code and data size per architecture, peak memory, heap allocations per
# cycle, and the emulator's register accesses per second.  The last column of
# every row says how its figure was obtained.
#
# Usage: bench/run.sh [--no-cross] [--no-install] [--no-rc522d]
#   --no-cross    skip the arm64/armhf builds (sizes for amd64 only)
#   --no-rc522d   skip rc522d's rows (bench/rc522d.sh: idle poll, latency, a
#                 fleet of 100 daemons and one mosquitto, a soak; minutes)
#   --no-install  do not apt-get missing packages; the script says which are missing
# Build folders: build-bench, build-bench-arm64, build-bench-armhf.  Scratch
# files go to a temporary folder that is removed at the end.
#
# Debian packages each step needs (installed with apt-get when missing):
#   builds                     cmake make g++ libbenchmark-dev
#   cross builds (sizes)       g++-aarch64-linux-gnu g++-arm-linux-gnueabihf
#                              binutils-aarch64-linux-gnu binutils-arm-linux-gnueabihf
#   1. bus accesses            python3 (bench/cycle_counts.py)
#   2. instructions per access valgrind (callgrind, callgrind_annotate)
#   3. code and data size      binutils (size)
#   4. peak memory             time (/usr/bin/time)
#   5, 6. allocations, emulator  nothing more
#   7. rc522d                  mosquitto (the fleet's broker, on 127.0.0.1),
#                              linux-perf (CPU per idle poll; the row says so when perf is unusable)
# The cross builds need no qemu-user: nothing built for arm64/armhf is run.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
cross=1 install=1 rc522d=1
for a in "$@"; do
  case "$a" in
    --no-cross) cross=0 ;;
    --no-install) install=0 ;;
    --no-rc522d) rc522d=0 ;;
    -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
    *) echo "bench/run.sh: unknown option '$a' (see --help)" >&2; exit 2 ;;
  esac
done

# ---- packages, by step (see the list above) ----
declare -A step_pkgs=(
  [builds]="cmake make g++ libbenchmark-dev"
  [bus accesses]="python3"
  [instructions per access]="valgrind"
  [code and data size]="binutils"
  [peak memory]="time"
)
[ $cross -eq 1 ] && step_pkgs[cross builds]="g++-aarch64-linux-gnu g++-arm-linux-gnueabihf \
binutils-aarch64-linux-gnu binutils-arm-linux-gnueabihf"
[ $rc522d -eq 1 ] && step_pkgs[rc522d]="mosquitto libmosquitto-dev libtomlplusplus-dev libsystemd-dev \
libgpiod-dev libcli11-dev nlohmann-json3-dev"
missing=()
for step in "${!step_pkgs[@]}"; do
  for p in ${step_pkgs[$step]}; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
      echo "bench/run.sh: $step needs the package $p, which is not installed" >&2
    fi
  done
done
if [ ${#missing[@]} -gt 0 ] && [ $install -eq 1 ]; then
  sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo env DEBIAN_FRONTEND=noninteractive)
  echo "bench/run.sh: installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
elif [ ${#missing[@]} -gt 0 ]; then
  echo "bench/run.sh: --no-install: install them with: sudo apt-get install ${missing[*]}" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/build.log

# ---- builds ----
progs=(rfid_spi_poll rfid_i2c_poll rfid_i2c_poll_lite rfid_dev_poll rfid_launcher)
echo "bench/run.sh: building (log in $log while running)" >&2
cmake -S . -B build-bench -DRFID_BUILD_BENCH=ON -DRFID_BUILD_TESTS=OFF >>"$log" 2>&1 ||
  { cat "$log" >&2; echo "bench/run.sh: configuring build-bench failed" >&2; exit 1; }
# rc522d's rows (step 7) run the daemon of this same build, with the
# preloaded system-call counter.
extra_targets=()
[ "$rc522d" = 1 ] && extra_targets=(rc522d bench_syscall_count)
cmake --build build-bench -j"$(nproc)" --target "${progs[@]}" rc522-sim rc522sim bench_emulator \
  regaccess_spi regaccess_i2c regaccess_dev bench_alloc_count "${extra_targets[@]}" >>"$log" 2>&1 ||
  { tail -40 "$log" >&2; echo "bench/run.sh: building in build-bench failed" >&2; exit 1; }
declare -A arch_dir=([amd64]=build-bench)
if [ $cross -eq 1 ]; then
  for pair in arm64:aarch64-linux-gnu armhf:arm-linux-gnueabihf; do
    arch=${pair%%:*} triplet=${pair#*:}
    tc=cmake/toolchains/$triplet.cmake
    if [ -f "$tc" ] && command -v "$triplet-g++" >/dev/null; then
      if cmake -S . -B "build-bench-$arch" --toolchain "$tc" -DRFID_BUILD_TESTS=OFF -DRFID_BUILD_EMULATOR=OFF \
           >>"$log" 2>&1 &&
         cmake --build "build-bench-$arch" -j"$(nproc)" --target "${progs[@]}" >>"$log" 2>&1; then
        arch_dir[$arch]=build-bench-$arch
      else
        echo "bench/run.sh: the $arch build failed; its sizes are left out (see the log above)" >&2
        tail -20 "$log" >&2
      fi
    fi
  done
fi

B=$src/build-bench
sim=$B/emulator/device/rc522-sim
preload=$(ls "$B"/emulator/device/librc522sim-*.so | head -n1)
counter=$B/bench/libbench_alloc_count.so
card="mifare-classic-1k:uid=0A1B00FF"
wrong_key="mifare-classic-1k:uid=0A1B00FF,key-a.1=A0A1A2A3A4A5"

rows=$work/rows.tsv
: >"$rows"
row() { printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$rows"; }

kind_of() { [ "$1" = rfid_launcher ] && echo launcher || echo poll; }
probe_of() { case "$1" in rfid_spi_poll|rfid_i2c_poll|rfid_launcher) echo 1 ;; *) echo 0 ;; esac; }

# Runs PROGRAM under rc522-sim with a trace; leaves $work/<tag>.trace and .out.
sim_run() {  # tag program cycles [rc522-sim options...]
  local tag=$1 prog=$2 cycles=$3; shift 3
  "$sim" "$@" --cycles "$cycles" --trace "$work/$tag.trace" \
    -- "$B/tools/$prog" >"$work/$tag.out" 2>"$work/$tag.err" || true
  python3 bench/cycle_counts.py "$work/$tag.trace" "$work/$tag.out" \
    "$(kind_of "$prog")" "$(probe_of "$prog")" >"$work/$tag.cycles"
}

# ---- 1. bus accesses per cycle ----
how_acc="R/W lines per cycle in rc522-sim --trace; \
expected: bench/cycle_counts.py (fixed count of the steps + busy-wait reads seen)"
for prog in "${progs[@]}"; do
  sim_run "$prog.nocard" "$prog" 3
  sim_run "$prog.card" "$prog" 4 --card "$card"
  # steady state: cycle 2 onward
  read -r _ m p f d s < <(awk '$1 >= 2' "$work/$prog.nocard.cycles" | head -n1)
  row "bus accesses per cycle" "$prog, no card ($s)" "$m" "$d = $f + $p polls" "$how_acc"
  read -r _ m p f d s < <(awk '$1 >= 2 && $6 !~ /:fe/' "$work/$prog.card.cycles" | head -n1)
  row "bus accesses per cycle" "$prog, 1K card ($s)" "$m" "$d = $f + $p polls" "$how_acc"
  if [ "$(kind_of "$prog")" = poll ]; then
    read -r _ m p f d s < <(awk '$1 >= 2 && $6 ~ /:fe/' "$work/$prog.card.cycles" | head -n1)
    row "bus accesses per cycle" "$prog, 1K card left on the reader, next cycle ($s)" "$m" "$d = $f + $p polls" \
        "$how_acc"
    sim_run "$prog.wrongkey" "$prog" 3 --card "$wrong_key"
    read -r _ m p f d s < <(awk '$1 >= 2 && $6 ~ /AuthState/' "$work/$prog.wrongkey.cycles" | head -n1)
    row "bus accesses per cycle" "$prog, 1K card, other key A in sector 1 ($s)" "$m" "$d = $f + $p polls" "$how_acc"
  fi
  read -r _ m p f d s < <(head -n1 "$work/$prog.card.cycles")
  startup=$((m - (f - ($(probe_of "$prog") == 1 ? 19 : 17)) - p))
  row "bus accesses at start-up" "$prog" "$startup" "$(($(probe_of "$prog") == 1 ? 19 : 17))" \
      "cycle 1 of the 1K run minus its loop steps; \
expected: $( [ "$(probe_of "$prog")" = 1 ] && echo '2 probe reads + ')PcdReset 14 + PcdAntennaOn 3"
done

# ---- 2. user-space instructions per register access ----
n=20000
for bus in spi i2c dev; do
  out=$work/cg.$bus.out
  valgrind --tool=callgrind --callgrind-out-file="$out" "$B/bench/regaccess_$bus" $n >/dev/null 2>"$work/cg.$bus.err"
  declare -A ir=()
  while read -r count fn; do ir[$fn]=$count; done < <(callgrind_annotate --inclusive=yes --threshold=100 "$out" |
    sed -n 's/^ *\([0-9,]*\) ([^)]*) *[^ ]*:\([a-z_]*_loop\) \[.*/\1 \2/p' | tr -d ,)
  for op in read write; do
    t=${ir[transport_${op}_loop]:-0} b=${ir[bare_${op}_loop]:-0}
    row "instructions per register $op" "$bus transport vs bare loop" \
        "$(awk -v t="$t" -v n=$n 'BEGIN{printf "%.1f", t/n}')" \
        "$(awk -v b="$b" -v n=$n 'BEGIN{printf "%.1f (bare)", b/n}')" \
        "valgrind --tool=callgrind, inclusive Ir of each loop / $n, one run \
(bench/regaccess.cpp; seccomp answers the ioctl with 0)"
  done
done

# ---- 3. code and data size ----
for prog in "${progs[@]}"; do
  sizes=()
  for arch in amd64 arm64 armhf; do
    dir=${arch_dir[$arch]:-}
    if [ -z "$dir" ]; then sizes+=("$arch -"); continue; fi
    case $arch in amd64) sz=size ;; arm64) sz=aarch64-linux-gnu-size ;; armhf) sz=arm-linux-gnueabihf-size ;; esac
    command -v $sz >/dev/null || sz=size
    read -r t d b < <($sz "$dir/tools/$prog" | awk 'NR==2{print $1, $2, $3}')
    sizes+=("$arch $((t + d + b)) ($t+$d+$b)")
  done
  row "text+data+bss (bytes)" "$prog" "$(IFS=';'; echo "${sizes[*]}" | sed 's/;/; /g')" "-" \
      "size(1) of the RelWithDebInfo build per architecture (cross builds with cmake/toolchains)"
done

# ---- 4. peak memory ----
for prog in "${progs[@]}"; do
  # Alone: without its device (exits at once or loops on failed accesses; killed after 2 s).
  /usr/bin/time -v -o "$work/time.$prog" timeout -s KILL 2 "$B/tools/$prog" >/dev/null 2>&1 || true
  alone=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.$prog")
  /usr/bin/time -v -o "$work/time.sim.$prog" "$sim" --card "$card" --cycles 4 \
    -- "$B/tools/$prog" >/dev/null 2>&1 || true
  withsim=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.sim.$prog")
  row "peak memory (VmHWM, KiB)" "$prog" "$alone alone; $withsim with the emulator" "-" \
      "/usr/bin/time -v maximum RSS: program without a device node (2 s), and under rc522-sim with a 1K card (4 cycles)"
done

# ---- 5. heap allocations per cycle ----
# rc522-sim sets LD_PRELOAD to its library alone, so the program is started
# here the way rc522-sim starts it (RC522_SIM=1, the scenario in
# RC522_SIM_LINES), with the counter preloaded after the emulator.
for prog in "${progs[@]}"; do
  for c in 2 12; do
    env RC522_SIM=1 RC522_SIM_LINES="card card1 $card
cycles $c" BENCH_ALLOC_OUT="$work/alloc.$prog.$c" LD_PRELOAD="$preload:$counter" \
      "$B/tools/$prog" >/dev/null 2>&1 || true
  done
  a2=$(cat "$work/alloc.$prog.2" 2>/dev/null || echo 0) a12=$(cat "$work/alloc.$prog.12" 2>/dev/null || echo 0)
  per=$(awk -v a="$a2" -v b="$a12" 'BEGIN{printf "%.1f", (b-a)/10}')
  # Register writes per cycle over the same cycles, from a trace of the same scenario.
  "$sim" --card "$card" --cycles 12 --trace "$work/w.$prog.trace" -- "$B/tools/$prog" >/dev/null 2>&1 || true
  writes=$(awk '/^== cycle/{c=$3} /^W /{if (c>=3) w++} END{printf "%.1f", w/10}' "$work/w.$prog.trace")
  case $prog in rfid_i2c_poll|rfid_i2c_poll_lite) exp="$writes (= register writes per cycle)" ;; *) exp="0" ;; esac
  row "heap allocations per cycle" "$prog, 1K card" "$per" "$exp" \
      "preloaded counter of the program's own malloc/calloc/realloc/new calls (bench/alloc_count.cpp) \
beside the emulator; (12 cycles - 2 cycles) / 10"
done

# ---- 6. emulator throughput ----
"$B/bench/bench_emulator" --benchmark_min_time=0.3 --benchmark_format=json >"$work/gb.json" 2>/dev/null
python3 - "$work/gb.json" >>"$rows" <<'EOF'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    rate = b.get("accesses/s")
    extra = f"; {b['accesses/cycle']:.1f} accesses/cycle" if "accesses/cycle" in b else ""
    print(f"emulator register accesses per second\t{b['name']}\t{rate/1e6:.1f} M/s{extra}\t-\t"
          "Google Benchmark (bench_emulator), CPU time, in-process chip model" +
          (" behind the real driver and poll_cycle" if "Cycle" in b["name"] else ""))
EOF
for prog in rfid_spi_poll rfid_i2c_poll; do
  cycles=2000
  start=$(date +%s.%N)
  "$sim" --card "$card" --cycles $cycles -- "$B/tools/$prog" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  "$sim" --card "$card" --cycles $cycles --trace "$work/tp.trace" -- "$B/tools/$prog" >/dev/null 2>&1 || true
  total=$(grep -c '^[RW] ' "$work/tp.trace")
  row "emulator register accesses per second" "$prog under rc522-sim, 1K card, $cycles cycles" \
      "$(awk -v n="$total" -v s="$start" -v e="$end" 'BEGIN{printf "%.2f M/s", n/(e-s)/1e6}')" "-" \
      "accesses counted in a traced run / wall time of the same run untraced (program, preload and output to /dev/null)"
done

# ---- the table ----
{
  printf '| Figure | Program / case | Measured | Expected | How obtained |\n|---|---|---|---|---|\n'
  while IFS=$'\t' read -r a b c d e; do printf '| %s | %s | %s | %s | %s |\n' "$a" "$b" "$c" "$d" "$e"; done <"$rows"
  # ---- 7. rc522d, beside the programs' rows (rows already in table form) ----
  if [ "$rc522d" = 1 ]; then bash bench/rc522d.sh --build build-bench; fi
} | tee "$work/table.md"
cp "$work/table.md" build-bench/bench-table.md
echo "(also written to build-bench/bench-table.md)" >&2
