#!/usr/bin/env bash
# Runs the README's two commands as a new user on a fresh Debian would:
# debootstraps a minimal root of the given release from the Debian mirror
# this machine's apt uses, copies this clone into it and runs, as root there,
# scripts/demo.sh and the quick suite (scripts/test.sh with ctest -LE slow).
# Each command installs what it needs with scripts/deps.sh, as on a new machine.
# Usage: scripts/chroot-check.sh [--fresh] [--cross] [--shell] RELEASE   (bookworm, trixie)
#   --fresh  debootstrap a new root even if one is kept from an earlier run
#   --cross  also build and test the arm64 and armhf presets in the root
#            (its qemu-user runs guest threads and fork since qemu 8), then
#            scripts/multiarch-check.sh with both
#   --shell  open a shell in the root after the checks (or after a failure)
#   --root-only  only prepare the root and stop: debootstrap it (when none is
#            kept) and, with --cross, install the board builds' packages in it
#            (scripts/deps.sh boards; the README's commands install the rest
#            themselves).  CI starts this beside its first stages, so that the
#            check itself later finds the root ready
# With --cross, each board build runs every unit test and half of the
# end-to-end tests and of the fault sweeps (scripts/ci-sample.sh: arm64 one
# half, armhf the other), the sweeps sampled by site.  Under qemu-user a
# GoogleTest program is one test, or a few shards of its cases
# (RFID_GTEST_PER_PROGRAM, tests/CMakeLists.txt); both are unity builds,
# and their sweeps run on the native build's rc522-sim (RFID_SWEEP_HOST_SIM).
# Environment:
#   RFID_CHROOT_CACHE   where the roots are kept between runs
#                       (default ${XDG_CACHE_HOME:-$HOME/.cache}/rc522-tools/chroot);
#                       <cache>/<release> is the root, <cache>/<release>.ccache
#                       the compiler cache the builds in it share
#   RFID_DEBIAN_MIRROR  the mirror to debootstrap from (default: the first
#                       Debian URI in /etc/apt/sources.list*, else deb.debian.org)
#   RFID_CHROOT_SWEEP_OFFSET  with --cross: the sweeps' offset into the busy-wait
#                       runs in the arm64 build (armhf takes the next; default 3)
#   RFID_CHROOT_PUBLISH  with --cross: "Full Name <address>" makes the arm64 build
#                       the one whose packages would be published (RFID_RELEASE,
#                       RFID_HARDENING, this maintainer); its tests run on it and
#                       scripts/package-check.sh checks its packages
# Needs root (debootstrap, chroot, mount).  A kept root makes later runs
# cheaper: the packages stay installed, the clone is copied in afresh.
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
fresh=0 cross=0 shell=0 root_only=0
while [ $# -gt 1 ]; do
  case "$1" in
    --fresh) fresh=1 ;;
    --cross) cross=1 ;;
    --shell) shell=1 ;;
    --root-only) root_only=1 ;;
    *) echo "chroot-check: unknown option '$1'" >&2; exit 2 ;;
  esac
  shift
done
release=${1:-}
case "$release" in
  bookworm|trixie|forky|sid) ;;
  '') echo "chroot-check: name a release (bookworm, trixie)" >&2; exit 2 ;;
  *) echo "chroot-check: unknown release '$release' (bookworm, trixie)" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "chroot-check: needs root for debootstrap, chroot and mount (run it with sudo)" >&2
  exit 2
fi
command -v debootstrap >/dev/null ||
  { echo "chroot-check: debootstrap is missing (apt-get install debootstrap)" >&2; exit 2; }

# The mirror: the first deb line's URI that serves Debian's main archive
# (not the security archive), from either sources format.
mirror=${RFID_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$( { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | \
                awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }'
              cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk 'tolower($1) == "uris:" { print $2 }'
            } | grep -E '/debian/?$' | head -1 || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}

cache=${RFID_CHROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rc522-tools/chroot}
root=$cache/$release
mkdir -p "$cache"
t0=$(date +%s)
# Mounts a run left under the root (killed before its cleanup) go before the
# root is removed: the removal must never reach the host's /dev, /sys or /proc.
leftover_mounts() {
  awk -v r="$root" '$2 == r || index($2, r "/") == 1 || $2 == r ".partial" || index($2, r ".partial/") == 1 { print $2 }' \
    /proc/self/mounts | sort -r
}
unmount_leftovers() {
  local m
  for m in $(leftover_mounts); do umount -l "$m" 2>/dev/null || true; done
  if [ -n "$(leftover_mounts)" ]; then
    echo "chroot-check: mounts under $root could not be removed: $(leftover_mounts | tr '\n' ' ')" >&2
    exit 1
  fi
}
if [ "$fresh" = 1 ] || [ ! -e "$root/.rfid-chroot-complete" ]; then
  unmount_leftovers
  rm -rf "$root" "$root.partial"
  echo "== debootstrap $release from $mirror into $root"
  # minbase: apt and dpkg; the check's own commands install everything else
  debootstrap --variant=minbase --include=ca-certificates,git "$release" "$root.partial" "$mirror" \
    >"$cache/$release.debootstrap.log" 2>&1 || {
      tail -30 "$cache/$release.debootstrap.log"
      echo "chroot-check: debootstrap failed (log: $cache/$release.debootstrap.log)" >&2
      exit 1
    }
  # As in Debian's own build roots: dpkg does not sync each file it unpacks
  # (a scratch root is made again after a crash), and installing packages
  # does not rebuild the manual pages' index each time (man -l needs none).
  echo force-unsafe-io >"$root.partial/etc/dpkg/dpkg.cfg.d/rfid-unsafe-io"
  echo 'man-db man-db/auto-update boolean false' | chroot "$root.partial" debconf-set-selections
  touch "$root.partial/.rfid-chroot-complete"
  mv "$root.partial" "$root"
  echo "== root ready in $(( $(date +%s) - t0 ))s"
else
  echo "== kept root $root (--fresh builds a new one)"
fi
[ "$root_only" = 1 ] && [ "$cross" = 0 ] && exit 0
# The packages are read from the root's own apt sources (debootstrap wrote them).
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

mounted=()
cleanup() {
  local i
  for (( i=${#mounted[@]}-1; i>=0; i-- )); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 1' INT TERM  # killed (CI stopping a failed run): the mounts go all the same
mount_in() {  # mount_in TYPE-OR-BIND SOURCE TARGET-IN-ROOT
  mkdir -p "$root$3"
  if [ "$1" = bind ]; then mount --rbind "$2" "$root$3"; mount --make-rslave "$root$3"
  else mount -t "$1" "$2" "$root$3"; fi
  mounted+=("$root$3")
}
# The root a mount point of its own, so that tests which make a private mount
# namespace (unshare --propagation private) can change its propagation.
mount --bind "$root" "$root"
mounted+=("$root")
mount_in proc proc /proc
mount_in bind /dev /dev
mount_in bind /sys /sys
mount_in tmpfs tmpfs /tmp
# qemu-user inside the root needs binfmt_misc only for foreign programs started
# by path; the tests start them through qemu-<arch> (CMAKE_CROSSCOMPILING_EMULATOR).

in_root() {  # in_root COMMAND...: runs COMMAND in the root as root, with a clean environment
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive TERM="${TERM:-dumb}" "$@"
}
# A run killed while it installed packages (CI stops the preparation of a
# failed run) leaves dpkg halfway: finish what it left before apt runs again.
in_root dpkg --configure -a >/dev/null 2>&1 || true
if [ "$root_only" = 1 ]; then
  cp scripts/deps.sh "$root/tmp/deps.sh"
  echo "== the board builds' packages (scripts/deps.sh boards)"
  in_root bash /tmp/deps.sh boards >"$cache/$release.boards.log" 2>&1 || {
    tail -30 "$cache/$release.boards.log"
    echo "chroot-check: installing the board packages failed (log: $cache/$release.boards.log)" >&2
    exit 1
  }
  echo "== root prepared in $(( $(date +%s) - t0 ))s"
  exit 0
fi

# A fresh copy of this clone: the tracked files and the untracked ones git does
# not ignore (no build folders), so what is checked is what is committed or about to be.
rm -rf "$root/src"
mkdir -p "$root/src" "$cache/$release.ccache"
git ls-files -z --cached --others --exclude-standard | \
  (while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done) | \
  tar --null -T - -cf - | tar -C "$root/src" -xf -
mount_in bind "$cache/$release.ccache" /var/cache/rfid-ccache

inner=$(cat <<'EOF'
set -euo pipefail
cd /src
export DEBIAN_FRONTEND=noninteractive
. /etc/os-release
echo "== $PRETTY_NAME: $(uname -m), $(nproc) cores"
# ccache for the builds when the root has it (a kept root does after the first run)
if ! command -v ccache >/dev/null; then
  apt-get update -qq && apt-get install -y -qq --no-install-recommends ccache >/dev/null
fi
export CCACHE_DIR=/var/cache/rfid-ccache CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
# The quick suite's build reuses the demo's objects: the same flags but
# -Werror, which ccache leaves out of its hash.  A reused object replays its
# warnings without failing the build, so the suite's build log is checked
# for warnings as well.
export CCACHE_BASEDIR=/src CCACHE_NOHASHDIR=1 CCACHE_IGNOREOPTIONS=-Werror
no_warnings() {
  if grep -E ': warning: ' "$1" | sort -u | head -20 | grep .; then
    echo "compiler warnings in the build (above)"
    return 1
  fi
}
t=$(date +%s)
echo "== bash scripts/demo.sh"
bash scripts/demo.sh
echo "== demo: ok in $(( $(date +%s) - t ))s"
t=$(date +%s)
echo "== bash scripts/test.sh build -LE slow"
bash scripts/test.sh build -LE slow 2>&1 | tee /tmp/quick-suite.log
no_warnings /tmp/quick-suite.log
echo "== quick suite: ok in $(( $(date +%s) - t ))s"
if [ "$RFID_CHROOT_CROSS" = 1 ]; then
  bash scripts/deps.sh cross
  # As in .ci/run: the packages, the settings build and the documentation
  # blocks are checked once, by the native quick suite above.
  # The fault sweeps sample by site, each architecture a different middle
  # access of the busy-wait runs (RFID_SWEEP_OFFSET).  Each board build runs
  # every unit test and one half of the end-to-end tests and sweeps (arm64
  # the first of each pair, armhf the second), so that the two together run
  # each of them once under qemu.
  offset=${RFID_CHROOT_SWEEP_OFFSET:-3}
  half=0
  for p in arm64 armhf; do
    t=$(date +%s)
    echo "== $p preset (qemu-user $(qemu-aarch64 --version | sed -n '1s/.*version \([^ ]*\).*/\1/p'))"
    # With RFID_CHROOT_PUBLISH, arm64 is the build to publish; armhf and the
    # native build name the same maintainer, as packages that share files
    # (Multi-Arch: same, checked below) must.
    publish=()
    if [ -n "$RFID_CHROOT_PUBLISH" ]; then
      publish=(-DRFID_PACKAGE_MAINTAINER="$RFID_CHROOT_PUBLISH")
      [ "$p" = arm64 ] && publish+=(-DRFID_RELEASE=ON -DRFID_HARDENING=ON)
    fi
    # Unity builds: each header compiled once per batch of sources (the
    # quick suite's native build compiles every source on its own, so a
    # missing include fails there).  The sweeps run the board's programs on
    # the quick suite's rc522-sim.
    cmake --preset "$p" "${publish[@]}" -DCMAKE_UNITY_BUILD=ON \
      -DRFID_SWEEP_HOST_SIM=/src/build/emulator/device/rc522-sim >/dev/null
    cmake --build --preset "$p" -j"$(nproc)" >"build-$p/build.log" 2>&1 || { tail -40 "build-$p/build.log"; exit 1; }
    sample=$(bash scripts/ci-sample.sh "build-$p" 2 "$half" '^(packaging\.|tools\.settings_|docs\.|scripts\.)')
    RFID_SWEEP_MODE=sites RFID_SWEEP_OFFSET=$offset \
      ctest --test-dir "build-$p" --output-on-failure -j"$(( $(nproc) * 4 ))" -I "$sample" >"build-$p/ctest.log" 2>&1 ||
      { tail -40 "build-$p/ctest.log"; exit 1; }
    grep -h -E '^(fault sweep|rc522d fault sweep)' "build-$p/Testing/Temporary/LastTest.log" || true
    sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* Passed *\([0-9.]*\) sec$/\2 \1/p' "build-$p/ctest.log" |
      sort -rn | awk 'NR <= 10 { printf "   %8.1f s  %s\n", $1, $2 }'
    grep -E 'tests passed' "build-$p/ctest.log"
    if [ "$p" = arm64 ] && [ -n "$RFID_CHROOT_PUBLISH" ]; then
      bash scripts/package-check.sh --build "build-$p" >"build-$p/package-check.log" 2>&1 ||
        { tail -40 "build-$p/package-check.log"; exit 1; }
      echo "$p packages to publish (hardening flags, maintainer): $(tail -1 "build-$p/package-check.log")"
    fi
    offset=$((offset + 1))
    half=$((half + 1))
    echo "== $p: ok in $(( $(date +%s) - t ))s"
  done
  # Both boards' preload libraries beside this release's own (Multi-Arch: same).
  t=$(date +%s)
  if [ -n "$RFID_CHROOT_PUBLISH" ]; then
    cmake -S . -B build -DRFID_PACKAGE_MAINTAINER="$RFID_CHROOT_PUBLISH" >/dev/null  # packaging only: nothing recompiles
  fi
  bash scripts/multiarch-check.sh build build-arm64 build-armhf >/tmp/multiarch.log 2>&1 ||
    { grep -E '^(FAIL|==)' /tmp/multiarch.log; tail -3 /tmp/multiarch.log; exit 1; }
  tail -2 /tmp/multiarch.log
  echo "== multiarch: ok in $(( $(date +%s) - t ))s"
fi
ccache -s 2>/dev/null | grep -E 'Hits|hit rate|Cache size' | head -3 || true
EOF
)
status=0
in_root RFID_CHROOT_CROSS="$cross" RFID_CHROOT_SWEEP_OFFSET="${RFID_CHROOT_SWEEP_OFFSET:-3}" \
  RFID_CHROOT_PUBLISH="${RFID_CHROOT_PUBLISH:-}" /bin/bash -c "$inner" || status=$?
if [ "$shell" = 1 ]; then
  chroot "$root" /bin/bash -c 'cd /src; exec bash -i' || true
fi
if [ "$status" -ne 0 ]; then
  echo "chroot-check $release: FAILED (status $status) after $(( $(date +%s) - t0 ))s"
  exit 1
fi
echo "chroot-check $release: the demo and the quick suite pass in $(( $(date +%s) - t0 ))s"
