#!/usr/bin/env bash
# Checks that the emulator's preload library installs for another
# architecture beside the host's, and that the host's rc522-sim then runs
# that architecture's programs from their packages.
#
# Usage:
#   scripts/multiarch-check.sh [--skip-missing] HOST_BUILD FOREIGN_BUILD...
# HOST_BUILD is a configured build folder for this machine (e.g. build,
# build-native), each FOREIGN_BUILD one of another architecture (build-arm64,
# build-armhf); --skip-missing leaves out those not configured.  The packages
# are made with cpack into a scratch folder.
# For every foreign build it checks:
#   - both rc522-sim-preload packages are Multi-Arch: same, of one version,
#     and every file they share is byte for byte the same (dpkg's rule);
#   - dpkg installs the host's rc522-sim and rc522-sim-preload and the
#     foreign rc522-sim-preload together into a scratch dpkg root
#     (dpkg --root, the machine's own packages are not touched);
#   - from there the host's rc522-sim reads a card with the foreign
#     rfid_spi_poll and runs the foreign rfid_launcher's command (qemu-user).
# Exit status 0 when every check passes, 1 when one fails ("FAIL: ..."),
# 2 for bad usage or a missing tool; 77 when no foreign build can run here
# (no qemu-user or no cross libraries), which CTest reports as skipped.
set -euo pipefail

case "${1:-}" in
  -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
if [ "${1:-}" = --skip-missing ]; then
  shift
  [ $# -ge 1 ] ||
    { echo "usage: scripts/multiarch-check.sh [--skip-missing] HOST_BUILD FOREIGN_BUILD... (see --help)" >&2; exit 2; }
  host=$1; shift
  kept=()
  for b in "$@"; do [ -f "$b/CPackConfig.cmake" ] && kept+=("$b"); done
  [ ${#kept[@]} -gt 0 ] || { echo "skip: no other architecture's build configured (tried: $*)"; exit 77; }
  set -- "$host" "${kept[@]}"
fi
[ $# -ge 2 ] ||
  { echo "usage: scripts/multiarch-check.sh [--skip-missing] HOST_BUILD FOREIGN_BUILD... (see --help)" >&2; exit 2; }
for tool in cpack dpkg dpkg-deb cmp; do
  command -v "$tool" >/dev/null || { echo "multiarch-check: $tool not found" >&2; exit 2; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0 checks=0 ran=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then checks=$((checks + 1)); else fail "$what"; fi; }

# packages BUILD NAME: runs cpack in BUILD (once) into NAME and prints the folder.
packages() {
  local out="$scratch/$2"
  if [ ! -d "$out" ]; then
    [ -f "$1/CPackConfig.cmake" ] || { echo "multiarch-check: $1 is not a configured build folder" >&2; exit 2; }
    (cd "$1" && cpack -G DEB -B "$out" >"$scratch/$2.log" 2>&1) ||
      { cat "$scratch/$2.log"; echo "multiarch-check: cpack in $1 failed" >&2; exit 1; }
  fi
  echo "$out"
}
deb() { find "$1" -maxdepth 1 -name "$2_*.deb" | head -n1; }

host_dir=$(packages "$1" host)
host_arch=$(dpkg-deb -f "$(deb "$host_dir" rc522-sim-preload)" Architecture)
shift
n=0
for build in "$@"; do
  n=$((n + 1))
  dir=$(packages "$build" "foreign$n")
  foreign_pre=$(deb "$dir" rc522-sim-preload) host_pre=$(deb "$host_dir" rc522-sim-preload)
  arch=$(dpkg-deb -f "$foreign_pre" Architecture)
  echo "== $host_arch rc522-sim with rc522-sim-preload:$arch ($build)"
  [ "$arch" != "$host_arch" ] || { echo "multiarch-check: $build is a $arch build like the host's" >&2; exit 2; }
  case "$arch" in
    arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
    armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
    *) echo "skip: no qemu-user known for $arch"; continue ;;
  esac

  for p in "$host_pre" "$foreign_pre"; do
    check "$(basename "$p") is not Multi-Arch: same" test "$(dpkg-deb -f "$p" Multi-Arch)" = same
  done
  check "the two rc522-sim-preload packages differ in version" \
    test "$(dpkg-deb -f "$host_pre" Version)" = "$(dpkg-deb -f "$foreign_pre" Version)"
  mkdir -p "$scratch/x$n/host" "$scratch/x$n/foreign"
  dpkg-deb -x "$host_pre" "$scratch/x$n/host"
  dpkg-deb -x "$foreign_pre" "$scratch/x$n/foreign"
  while IFS= read -r f; do
    if [ -f "$scratch/x$n/host/$f" ]; then
      check "$f differs between rc522-sim-preload:$host_arch and :$arch" cmp -s "$scratch/x$n/host/$f" \
        "$scratch/x$n/foreign/$f"
    fi
  done < <(cd "$scratch/x$n/foreign" && find . -type f | sed 's|^\./||')

  # A scratch dpkg root: dpkg itself decides whether the packages can be co-installed.
  root="$scratch/root$n"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  : >"$root/var/lib/dpkg/status"
  dpkg --root="$root" --force-not-root --add-architecture "$arch"
  if dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless -i \
       "$host_pre" "$foreign_pre" "$(deb "$host_dir" rc522-sim)" >"$scratch/dpkg$n.log" 2>&1; then
    checks=$((checks + 1))
  else
    cat "$scratch/dpkg$n.log"
    fail "dpkg refused to install rc522-sim-preload:$host_arch and :$arch side by side"
    continue
  fi
  check "rc522-sim-preload:$arch is not installed in the scratch root" \
    grep -q "^Package: rc522-sim-preload$" "$root/var/lib/dpkg/status"

  if ! command -v "$qemu" >/dev/null || [ ! -d "/usr/$triplet/lib" ]; then
    echo "skip: cannot run $arch programs here (needs $qemu and /usr/$triplet: bash scripts/deps.sh cross)"
    continue
  fi
  ran=$((ran + 1))
  progs="$scratch/progs$n"
  dpkg-deb -x "$(deb "$dir" rc522-tools)" "$progs"
  out=$("$root/usr/bin/rc522-sim" --card mifare-classic-1k:uid=0A1B00FF,block.4=48656C6C6F0000000000000000000000 \
          --cycles 1 -- "$progs/usr/bin/rfid_spi_poll" 2>&1) && rc=0 || rc=$?
  check "rc522-sim ($host_arch) -- rfid_spi_poll ($arch): exit $rc, no card read in: $out" \
    bash -c '[ "$1" -eq 0 ] && grep -qx -- "==write ok!!!!!!!!!!!!!!!!!!!!:Hello" <<<"$2"' _ "$rc" "$out"
  out=$("$root/usr/bin/rc522-sim" --card mifare-classic-1k:uid=0A1B00FF --cycles 1 -- "$progs/usr/bin/rfid_launcher" \
    2>&1) && rc=0 || rc=$?
  check "rc522-sim ($host_arch) -- rfid_launcher ($arch): no command line with a1b0ff in: $out" \
    grep -q -- "---PcdAnticoll snr end:.* a1b0ff$" <<<"$out"
done

echo "$checks checks passed, $failures failed"
[ "$failures" -eq 0 ] || exit 1
[ "$ran" -gt 0 ] || exit 77
