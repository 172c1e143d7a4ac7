#!/usr/bin/env bash
# Checks the Debian packages of this project without installing them:
# lintian --pedantic (no error, no warning; every informational tag listed
# with its reason in packaging/lintian-tags.md), control fields, copyright,
# changelog and man pages, maintainer scripts, file list, the systemd unit,
# the udev rule, the sudoers example, and every ELF file against the
# package's architecture and declared dependencies; then runs the packaged
# programs.  Warns (without failing) when the launcher's script lies in a
# folder that users can write to.
#
# Usage:
#   scripts/package-check.sh --build BUILD_DIR [--expect-bin a,b,...]
#       runs cpack in BUILD_DIR into a scratch folder and checks what it makes
#   scripts/package-check.sh [--expect-bin a,b,...] PACKAGE.deb...
#       checks the given packages
# --expect-bin names programs that the packages together must contain in usr/bin.
# Exit status 0 when every check passes, 1 when one fails (each failure is
# printed as "FAIL: ..."), 2 for bad usage or a missing tool.
set -euo pipefail

build=""
expect_bins=""
debs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --expect-bin) expect_bins=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "package-check: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) debs+=("$1"); shift ;;
  esac
done

for tool in dpkg-deb readelf lintian man; do
  command -v "$tool" >/dev/null ||
    { echo "package-check: $tool not found; install dpkg, binutils, lintian and man-db" \
        "(scripts/deps.sh)" >&2; exit 2; }
done
here=$(cd "$(dirname "$0")/.." && pwd)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [ -n "$build" ]; then
  [ -f "$build/CPackConfig.cmake" ] ||
    { echo "package-check: $build has no CPackConfig.cmake; configure it with CMake first" >&2; exit 2; }
  if ! (cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1); then
    cat "$scratch/cpack.log"
    echo "FAIL: cpack in $build did not finish (log above)"
    exit 1
  fi
  mapfile -t debs < <(find "$scratch/out" -maxdepth 1 -name '*.deb' | sort)
  if [ -z "$expect_bins" ] && [ -f "$build/packaging/expected-programs.txt" ]; then
    expect_bins=$(paste -sd, "$build/packaging/expected-programs.txt")
  fi
  if [ -f "$build/packaging/expected-packages.txt" ]; then
    while IFS= read -r want; do
      find "$scratch/out" -maxdepth 1 -name "${want}_*.deb" | grep -q . ||
        { echo "FAIL: cpack made no package $want"; exit 1; }
    done <"$build/packaging/expected-packages.txt"
  fi
fi
[ ${#debs[@]} -gt 0 ] || { echo "FAIL: no package to check"; exit 1; }

failures=0
checks=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { checks=$((checks + 1)); }
check() {  # check "description" command...
  local what=$1; shift
  if "$@"; then pass; else fail "$what"; fi
}

field() { dpkg-deb -f "$1" "$2"; }

# Debian architecture -> readelf "Machine:" text and, for arm, the float ABI flag.
elf_machine_for() {
  case "$1" in
    amd64) echo "Advanced Micro Devices X86-64" ;;
    arm64) echo "AArch64" ;;
    armhf|armel) echo "ARM" ;;
    i386) echo "Intel 80386" ;;
    *) echo "?" ;;
  esac
}

# "2.34" <= "2.36" ?
version_le() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | head -n1)" = "$1" ]; }

# The minimum version that Depends gives for a package, e.g. libc6 -> 2.34.
declared_min() {
  local depends=$1 pkg=$2
  echo "$depends" | tr ',' '\n' | sed -n "s/^ *$pkg *(>= *\([^)]*\)).*/\1/p" | head -n1 || true
}

declare -A owner=()   # path -> package, to find files shipped twice
all_bins=()
tools_pkg="" unit_user="" unit_group=""

for deb in "${debs[@]}"; do
  name=$(field "$deb" Package)
  arch=$(field "$deb" Architecture)
  depends=$(field "$deb" Depends || true)
  root="$scratch/root-$name"
  mkdir -p "$root"
  dpkg-deb -x "$deb" "$root"
  echo "== $(basename "$deb"): $name $(field "$deb" Version) $arch"

  if [ "$name" = python3-rc522 ]; then  # pure Python
    check "$name: Architecture $arch is not all" test "$arch" = all
    check "$name: Depends does not name python3" grep -q 'python3' <<<"$depends"
  else
    check "$name: Architecture $arch is not one of amd64, arm64, armhf" \
      grep -qxE 'amd64|arm64|armhf' <<<"$arch"
    check "$name: Depends does not name libc6" grep -q 'libc6' <<<"$depends"
  fi
  for f in Version Maintainer Description; do
    check "$name: control field $f is empty" test -n "$(field "$deb" $f)"
  done
  if grep -q 'maintainer-unset@' <<<"$(field "$deb" Maintainer)"; then
    echo "note: $name: built without RFID_PACKAGE_MAINTAINER, not for publishing"
  fi
  for f in copyright changelog.Debian.gz; do
    check "$name: usr/share/doc/$name/$f is missing" test -f "$root/usr/share/doc/$name/$f"
  done
  check "$name: copyright is not machine-readable (DEP-5)" \
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
      "$root/usr/share/doc/$name/copyright"
  if [ "$name" = rc522-sim-preload ]; then
    check "$name: not Multi-Arch: same" test "$(field "$deb" Multi-Arch)" = same
  fi
  # Every program has its man page in the same package, and it renders cleanly.
  while IFS= read -r prog; do
    page=$(find "$root/usr/share/man" -name "$(basename "$prog").[18].gz" 2>/dev/null | head -n1 || true)
    if [ -z "$page" ]; then
      fail "$name: ${prog#"$root"/} has no man page"
    else
      warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)
      check "$name: man --warnings ${page#"$root"/}: $warnings" test -z "$warnings"
    fi
  done < <(find "$root/usr/bin" "$root/usr/sbin" -type f 2>/dev/null)

  # Files: all under usr/ (and the service's configuration under etc/), none
  # shipped by two packages.
  while IFS= read -r path; do
    path=${path#./}
    [ -z "$path" ] && continue
    case "$path" in usr|usr/*) ;; etc|etc/rc522d|etc/rc522d/*) ;; *) fail "$name: $path lies outside usr/" ;; esac
    if [ ! -d "$root/$path" ]; then
      if [ -n "${owner[$path]:-}" ]; then
        fail "$path is in both ${owner[$path]} and $name (dpkg refuses to install both)"
      fi
      owner[$path]=$name
    fi
  done < <(cd "$root" && find . -mindepth 1 | sort)
  pass

  # ELF files: architecture, needed libraries, symbol versions.
  libc_min=$(declared_min "$depends" libc6)
  machine=$(elf_machine_for "$arch")
  while IFS= read -r elf; do
    rel=${elf#"$root"/}
    [ -f "$elf" ] || continue
    head -c 4 "$elf" | grep -q $'\x7fELF' || continue
    case "$rel" in usr/bin/*|usr/sbin/*) all_bins+=("$(basename "$rel")") ;; esac
    got=$(readelf -h "$elf" | sed -n 's/^ *Machine: *//p')
    check "$name: $rel is built for '$got', not $arch" test "$got" = "$machine"
    if [ "$arch" = armhf ]; then
      check "$name: $rel is not hard-float (armhf)" grep -q 'hard-float' <<<"$(readelf -h "$elf")"
    fi
    while IFS= read -r lib; do
      case "$lib" in
        libc.so.6|libm.so.6|libdl.so.2|libpthread.so.0|librt.so.1|ld-linux*) need=libc6 ;;
        libstdc++.so.6) need=libstdc++6 ;;
        libgcc_s.so.1) need=libgcc-s1 ;;
        libmosquitto.so.1) need=libmosquitto1 ;;
        libsystemd.so.0) need=libsystemd0 ;;
        libgpiod.so.[0-9]*) need=libgpiod${lib#libgpiod.so.} ;;
        libgpiodcxx.so.1) need=libgpiodcxx1 ;;
        libtomlplusplus.so.3) need=libtomlplusplus3 ;;
        libcrypto.so.3) need=libssl3 ;;
        *) need="" ;;
      esac
      if [ -z "$need" ]; then
        # A library of the package itself (e.g. the emulator's preload library) is fine.
        if ! find "$root" -name "$lib" | grep -q .; then
          fail "$name: $rel needs $lib, which no declared dependency provides"
        fi
      else
        check "$name: $rel needs $lib but Depends lacks $need" grep -q "$need" <<<"$depends"
      fi
    done < <(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    glibc_max=$(readelf -V "$elf" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n1 || true)
    if [ -n "$glibc_max" ] && [ -n "$libc_min" ]; then
      check "$name: $rel needs GLIBC_$glibc_max, more than the declared libc6 (>= $libc_min)" \
        version_le "$glibc_max" "$libc_min"
    fi
    # The newest GLIBCXX_ version each libstdc++6 release provides (GCC 12 to 15).
    cxx_max=$(readelf -V "$elf" | grep -o 'GLIBCXX_3\.4\.[0-9]*' | sed 's/GLIBCXX_//' | sort -V | tail -n1 || true)
    cxx_min=$(declared_min "$depends" 'libstdc++6')
    if [ -n "$cxx_max" ]; then
      case "${cxx_min%%.*}" in
        12) cxx_has=3.4.30 ;; 13) cxx_has=3.4.32 ;; 14) cxx_has=3.4.33 ;; 15) cxx_has=3.4.34 ;; *) cxx_has=0 ;;
      esac
      check "$name: $rel needs GLIBCXX_$cxx_max, newer than libstdc++6 (>= ${cxx_min:-?}) provides" \
        version_le "$cxx_max" "$cxx_has"
    fi
  done < <(find "$root/usr" -type f)

  if [ -n "$(field "$deb" Package | grep -x rc522-tools || true)" ]; then
    tools_pkg=$name
    ctl="$scratch/ctl-$name"
    dpkg-deb -e "$deb" "$ctl"
    for s in postinst prerm postrm; do
      check "$name: maintainer script $s missing" test -f "$ctl/$s"
      [ -f "$ctl/$s" ] || continue
      check "$name: $s is not executable" test -x "$ctl/$s"
      check "$name: $s has a shell syntax error" sh -n "$ctl/$s"
    done

    unit="$root/usr/lib/systemd/system/rfid_launcher.service"
    [ -f "$unit" ] || unit=$(find "$root" -name rfid_launcher.service | head -n1)
    if [ -z "$unit" ] || [ ! -f "$unit" ]; then
      fail "$name: rfid_launcher.service is missing"
    else
      exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
      unit_user=$(sed -n 's/^User=//p' "$unit")
      unit_group=$(sed -n 's/^Group=//p' "$unit")
      launcher=$(awk '{print $NF}' <<<"$exec_start")
      check "$name: ExecStart '$exec_start' does not end in an absolute path" grep -q '^/' <<<"$launcher"
      check "$name: ExecStart runs $launcher, which the package does not contain" test -f "$root$launcher"
      check "$name: the unit has no Restart= policy" grep -qE '^Restart=(always|on-failure)' "$unit"
      check "$name: the unit runs as root or as nobody ('$unit_user')" \
        bash -c '[ -n "$1" ] && [ "$1" != root ] && [ "$1" != nobody ]' _ "$unit_user"
      check "$name: the unit sets NoNewPrivileges, which stops sudo" bash -c '! grep -q "^NoNewPrivileges=yes" "$1"' _ \
        "$unit"
      check "$name: postinst does not create the unit's user $unit_user" grep -q "^user=$unit_user\$" "$ctl/postinst"
      check "$name: postinst does not create the unit's group $unit_group" grep -q "^group=$unit_group\$" \
        "$ctl/postinst"
      # As dh_installsystemd --no-enable: enable only a unit that was enabled
      # before, start nothing, and reach systemd through its helpers.
      check "$name: postinst enables the unit other than after 'was-enabled'" \
        bash -c '! grep -B1 "deb-systemd-helper enable" "$1" |
                 grep -v -e "was-enabled" -e "deb-systemd-helper enable" -e "^--$" | grep -q .' _ "$ctl/postinst"
      check "$name: postinst starts the unit" bash -c \
        '! grep -qE "(systemctl|deb-systemd-invoke) +(--[a-z]+ +)*start" "$1"' _ "$ctl/postinst"
      for s in postinst prerm postrm; do
        check "$name: $s calls systemctl for more than daemon-reload" \
          bash -c '! grep -E "^[^#]*systemctl " "$1" | grep -vq "systemctl --system daemon-reload"' _ "$ctl/$s"
      done
      if command -v systemd-analyze >/dev/null; then
        # Syntax of the unit.  Left out: what depends on the machine running the
        # check (the packaged binary is not installed here, targets that a
        # container lacks); ExecStart is checked against the package above.
        out=$(systemd-analyze verify "$unit" 2>&1 || true)
        out=$(grep -v -e 'is not executable: No such file' -e 'Failed to create .*/start' \
                      -e 'Unit .*\.target not found' -e 'cgroup' -e 'Cannot add dependency' <<<"$out" || true)
        check "$name: systemd-analyze verify reports: $out" test -z "$out"
      fi
    fi

    rules=$(find "$root" -path '*/udev/rules.d/*.rules' | head -n1)
    if [ -z "$rules" ]; then
      fail "$name: no udev rule"
    else
      for subsystem in spidev i2c-dev; do
        check "$name: udev rule has no line for SUBSYSTEM==\"$subsystem\"" grep -q "SUBSYSTEM==\"$subsystem\"" "$rules"
      done
      check "$name: udev rule does not give the group '$unit_group' the nodes with MODE 0660" \
        test "$(grep -v '^#' "$rules" | grep -c "GROUP=\"$unit_group\", MODE=\"0660\"")" -eq 3
      if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
        check "$name: udevadm verify rejects $(basename "$rules")" udevadm verify --no-summary --resolve-names=never \
          "$rules"
      fi
    fi

    sudoers=$(find "$root" -name 'rfid_launcher.sudoers' | head -n1)
    if [ -n "$sudoers" ]; then
      sudoers_user=$(grep -v '^#' "$sudoers" | awk '/NOPASSWD/{print $1}' || true)
      check "$name: the sudoers example is for '$sudoers_user', not the unit's user $unit_user" \
        grep -qE "^$unit_user ALL=\(root\) NOPASSWD: " "$sudoers"
      if command -v visudo >/dev/null; then
        check "$name: visudo rejects the sudoers example" visudo -cqf "$sudoers"
      fi
    fi
    check "$name: README.md is not in usr/share/doc/$name" test -f "$root/usr/share/doc/$name/README.md"
    settings="$root/usr/share/doc/$name/build-settings.txt"
    check "$name: build-settings.txt is missing" test -f "$settings"
    check "$name: the description does not state the build settings" \
      grep -q 'build-settings.txt' <<<"$(field "$deb" Description)"
    prefix=$(sed -n 's/^RFID_LAUNCHER_PREFIX=//p' "$settings" 2>/dev/null || true)
    risky=$(grep -oE '(/(home|tmp|var/tmp|run/user|media|mnt)/[^ ]*|[^ ]*/Downloads/[^ ]*)' <<<"$prefix" | head -n1 ||
      true)
    if [ -n "$risky" ]; then
      echo "WARNING: $name: rfid_launcher runs $risky as root through sudo; it lies in a folder that users can" \
           "write to, so whoever can change it can run anything as root. Build with RFID_LAUNCHER_PREFIX naming" \
           "a script under /usr/local/sbin or /opt."
    fi
  fi
  mkdir -p "$scratch/all"
  dpkg-deb -x "$deb" "$scratch/all"
done

# lintian --pedantic: errors and warnings fail; an informational or
# experimental tag must be listed, with its reason, in packaging/lintian-tags.md.
# (lintian leaves its MLDBM cache files behind in TMPDIR: they go with the scratch folder)
lintian_out=$(TMPDIR="$scratch" lintian --pedantic --display-info --display-experimental --tag-display-limit 0 \
  "${debs[@]}" 2>&1 | grep -v '^running with root privileges' || true)
echo "$lintian_out" | grep -E '^[EWIXP]: ' || true
check "lintian reports errors or warnings (lines E:/W: above)" bash -c '! grep -qE "^[EW]: " <<<"$1"' _ "$lintian_out"
while IFS= read -r tag; do
  [ -z "$tag" ] && continue
  check "lintian tag $tag is not listed with its reason in packaging/lintian-tags.md" \
    grep -q -- "\`$tag\`" "$here/packaging/lintian-tags.md"
done < <(sed -n 's/^[IXP]: [^ ]*: \([^ ]*\).*/\1/p' <<<"$lintian_out" | sort -u)

[ -n "$tools_pkg" ] || fail "no rc522-tools package among: ${debs[*]}"

# The packaged programs run: natively, or under qemu-user with the cross
# libraries for the boards' architectures.  rfid_launcher without its device
# must end with status 255; with rc522-sim packaged too, the packaged
# rfid_spi_poll must read an emulated card through the packaged emulator.
if [ -n "$tools_pkg" ]; then
  troot="$scratch/all" sroot="$scratch/all"
  arch=$(field "${debs[0]}" Architecture)
  runner=()
  case "$arch" in
    "$(dpkg --print-architecture)") ;;
    arm64) runner=(qemu-aarch64 -L /usr/aarch64-linux-gnu) ;;
    armhf) runner=(qemu-arm -L /usr/arm-linux-gnueabihf) ;;
    *) runner=(none) ;;
  esac
  if [ "${runner[0]:-}" = none ] ||
     { [ ${#runner[@]} -gt 0 ] && { ! command -v "${runner[0]}" >/dev/null || [ ! -d "${runner[2]}" ]; }; }; then
    echo "skip: cannot run $arch programs here (no qemu-user or no /usr/<triplet> libraries)"
  else
    out=$("${runner[@]}" "$troot/usr/bin/rfid_launcher" 2>&1) && rc=0 || rc=$?
    check "packaged rfid_launcher without its device: exit $rc, output '$out'" \
      test "$rc" -eq 255 -a "$out" = "spi_init:Failed to open the bus."
    if [ -x "$sroot/usr/bin/rc522-sim" ]; then
      out=$(cd "$scratch" && "${runner[@]}" "$sroot/usr/bin/rc522-sim" --card mifare-classic-1k:uid=0A1B00FF \
              --cycles 1 -- "$troot/usr/bin/rfid_spi_poll" 2>&1) && rc=0 || rc=$?
      check "packaged rc522-sim -- rfid_spi_poll: exit $rc, no '---PcdRead:0' in: $out" \
        bash -c '[ "$1" -eq 0 ] && grep -qx -- "---PcdRead:0" <<<"$2"' _ "$rc" "$out"
    fi
  fi
fi
IFS=, read -r -a wanted <<<"$expect_bins"
for bin in "${wanted[@]}"; do
  [ -z "$bin" ] && continue
  check "program $bin is in no package" grep -qx "$bin" <(printf '%s\n' "${all_bins[@]}")
done

echo "$checks checks passed, $failures failed"
[ "$failures" -eq 0 ]
