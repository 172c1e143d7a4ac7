#!/usr/bin/env bash
# Installs the packages into a fresh Debian root and checks what a user gets:
# the service user and group, the files, a unit that is not enabled, programs
# that start (and fail as documented without a reader), maintainer scripts that
# can run twice, the sudoers example letting the service user run exactly the
# launcher's script, and removal and purge.
#
# Usage (as root, with the Debian mirror reachable):
#   scripts/package-install-test.sh ROOT PACKAGE.deb...
# ROOT is a Debian root folder; when it does not exist it is made with
#   debootstrap --variant=minbase RELEASE ROOT
# where RELEASE is this machine's (VERSION_CODENAME in /etc/os-release): the
# packages are built for the release they are built on.
# The packages must be of the machine's own architecture (the root's
# programs run natively).  Each failed check prints "FAIL: ..."; the exit
# status is 0 when all pass.
set -euo pipefail

case "${1:-}" in -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
[ $# -ge 2 ] || { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
root=$1; shift
[ "$(id -u)" -eq 0 ] || { echo "package-install-test: needs root (chroot, mount)" >&2; exit 2; }

if [ ! -x "$root/usr/bin/apt-get" ]; then
  command -v debootstrap >/dev/null ||
    { echo "package-install-test: debootstrap not found (apt-get install debootstrap)" >&2; exit 2; }
  release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$release" ] || { echo "package-install-test: no VERSION_CODENAME in /etc/os-release" >&2; exit 2; }
  debootstrap --variant=minbase "$release" "$root" >"$root.debootstrap.log" 2>&1 ||
    { tail -20 "$root.debootstrap.log"; echo "package-install-test: debootstrap into $root failed" >&2; exit 2; }
fi

mkdir -p "$root/tmp/debs"
rm -f "$root"/tmp/debs/*.deb
cp "$@" "$root/tmp/debs/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
trap 'umount "$root/proc" 2>/dev/null || true' EXIT

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
failures=0 checks=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@" >/dev/null 2>&1; then checks=$((checks + 1)); else fail "$what"; fi; }

tools_deb=$(cd "$root/tmp/debs" && ls rc522-tools_*.deb | head -n1)
[ -n "$tools_deb" ] || { echo "package-install-test: no rc522-tools package given" >&2; exit 2; }

# Start from a root without our packages, user or group.
in_root dpkg --purge python3-rc522 rc522d rc522-sim rc522-sim-preload rc522-tools >/dev/null 2>&1 || true
in_root sh -c 'deluser --system rfid; delgroup --system rfid' >/dev/null 2>&1 || true

# dpkg alone must refuse when a dependency (adduser is not in minbase) is missing,
# and apt must then complete the installation from the declared Depends.
if ! in_root dpkg-query -W -f='${Status}' adduser 2>/dev/null | grep -q 'install ok installed'; then
  check "dpkg -i succeeded although adduser is missing (Depends not declared?)" \
    bash -c '! chroot "$1" dpkg -i "/tmp/debs/$2" >/dev/null 2>&1' _ "$root" "$tools_deb"
  # dpkg leaves the package unpacked but unconfigured; apt 3.0 will not install
  # anything over that (Unmet dependencies), so it goes before apt's turn.
  in_root dpkg --purge rc522-tools >/dev/null 2>&1 || true
fi
in_root apt-get update -qq >/dev/null
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sudo /tmp/debs/*.deb' \
  >"$root/tmp/install.log" 2>&1 || { cat "$root/tmp/install.log"; fail "apt-get install of the packages failed"; }

# Service user and group.
check "group rfid missing" in_root getent group rfid
check "user rfid missing" in_root getent passwd rfid
uid=$(in_root id -u rfid 2>/dev/null || echo 0)
check "user rfid (uid $uid) is not a system user" test "$uid" -gt 0 -a "$uid" -lt 1000
check "user rfid has a login shell" bash -c \
  '[ "$(chroot "$1" getent passwd rfid | cut -d: -f7)" = /usr/sbin/nologin ]' _ "$root"
check "user rfid is not in group rfid" bash -c 'chroot "$1" id -nG rfid | grep -qw rfid' _ "$root"

# Files, and the unit installed but not enabled.
for f in /usr/bin/rfid_spi_poll /usr/bin/rfid_launcher /usr/lib/systemd/system/rfid_launcher.service \
         /usr/lib/udev/rules.d/70-rc522-tools.rules /usr/share/doc/rc522-tools/README.md \
         /usr/share/doc/rc522-tools/copyright /usr/share/doc/rc522-tools/changelog.Debian.gz \
         /usr/share/doc/rc522-tools/build-settings.txt /usr/share/man/man1/rfid_spi_poll.1.gz; do
  check "$f not installed" test -e "$root$f"
done
check "rfid_launcher.service was enabled by the package" \
  bash -c '! ls "$1"/etc/systemd/system/*.wants/rfid_launcher.service >/dev/null 2>&1' _ "$root"

# The programs run in the fresh root; without a reader they fail as documented.
out=$(in_root runuser -u rfid -- /usr/bin/rfid_launcher 2>&1) && rc=0 || rc=$?
check "rfid_launcher without its SPI device: exit $rc, output '$out'" \
  test "$rc" -eq 255 -a "$out" = "spi_init:Failed to open the bus."
out=$(in_root runuser -u rfid -- /usr/bin/rfid_i2c_poll 2>&1) && rc=0 || rc=$?
check "rfid_i2c_poll without its I2C device: exit $rc, output '$out'" \
  test "$rc" -eq 255 -a "$out" = "Unable to open i2c control file"

# With rc522-sim installed too, the installed programs read an emulated card.
if in_root test -x /usr/bin/rc522-sim; then
  out=$(in_root runuser -u rfid -- rc522-sim --card mifare-classic-1k:uid=0A1B00FF --cycles 2 -- rfid_spi_poll 2>&1) \
    && rc=0 || rc=$?
  check "rc522-sim -- rfid_spi_poll: exit $rc, no '---PcdRead:0' in: $out" \
    bash -c '[ "$1" -eq 0 ] && grep -qx -- "---PcdRead:0" <<<"$2"' _ "$rc" "$out"
  out=$(in_root rc522-sim --card mifare-classic-1k:uid=0A1B00FF --cycles 1 -- rfid_launcher 2>&1) && rc=0 || rc=$?
  check "rc522-sim -- rfid_launcher: exit $rc, no command line with a1b0ff in: $out" \
    bash -c 'grep -q -- "---PcdAnticoll snr end:.*a1b0ff$" <<<"$1"' _ "$out"
fi

# rc522d with the installed configuration makes its socket in /run/rc522d
# (made here as the unit's RuntimeDirectory would be): mode 0660, group
# rfid; the Python module reaches the service as a member of rfid, and
# nobody else gets in.
if in_root test -x /usr/sbin/rc522d && in_root test -x /usr/bin/rc522-sim; then
  in_root install -d -o rfid -g rfid -m 0750 /run/rc522d
  in_root runuser -u rfid -- rc522-sim --real-time --duration 6000 --card mifare-classic-1k:uid=0A1B00FF -- \
    rc522d --config /etc/rc522d/rc522d.toml --no-mqtt >"$root/tmp/rc522d.out" 2>"$root/tmp/rc522d.err" &
  daemon=$!
  for _ in $(seq 100); do [ -S "$root/run/rc522d/rc522d.sock" ] && break; sleep 0.1; done
  check "rc522d made no socket /run/rc522d/rc522d.sock: $(cat "$root/tmp/rc522d.err")" test -S \
    "$root/run/rc522d/rc522d.sock"
  mode=$(in_root stat -c '%a %G' /run/rc522d/rc522d.sock 2>&1 || true)
  check "the socket is '$mode', not '660 rfid'" test "$mode" = "660 rfid"
  if in_root test -d /usr/lib/python3/dist-packages/rc522; then
    out=$(in_root runuser -u rfid -- python3 -c \
      'import rc522; c = rc522.Client(); print(c.hello()["protocol"], [r.name for r in c.readers()])' 2>&1) && rc=0 ||
      rc=$?
    check "python3 -c 'import rc522; ...' as rfid: exit $rc, output '$out'" test "$out" = "1 ['door']"
    check "user nobody (not in rfid) reached the socket" \
      bash -c '! chroot "$1" runuser -u nobody -- python3 -c "import rc522; rc522.Client().hello()" >/dev/null 2>&1' _ \
        "$root"
  fi
  wait "$daemon" || true  # --duration ends it
  rm -rf "$root/run/rc522d" "$root/tmp/rc522d.out" "$root/tmp/rc522d.err"
fi

# Maintainer scripts are idempotent: configure again, reinstall.
check "postinst configure failed on the second run" in_root /var/lib/dpkg/info/rc522-tools.postinst configure
check "reinstalling rc522-tools failed" in_root dpkg -i "/tmp/debs/$tools_deb"
check "more than one rfid user after reinstalling" test "$(grep -c '^rfid:' "$root/etc/passwd")" -eq 1

# The sudoers example: exactly the launcher's script with a hexadecimal serial.
sudoers=/usr/share/doc/rc522-tools/examples/rfid_launcher.sudoers
if [ -f "$root$sudoers" ]; then
  script=$(sed -n 's/^#   rfid ALL=(root) NOPASSWD: \/bin\/sh \([^ ]*\) .*/\1/p' "$root$sudoers")
  mkdir -p "$root$(dirname "$script")"
  printf '#!/bin/sh\nid -u > /tmp/script-ran-as\necho "$1" > /tmp/script-arg\n' >"$root$script"
  in_root install -m 0440 "$sudoers" /etc/sudoers.d/rfid_launcher
  check "visudo -c rejects the installed rule" in_root visudo -cq
  rm -f "$root/tmp/script-ran-as"
  check "sudo refused 'sh $script a1b0ff' for rfid" in_root runuser -u rfid -- sudo -n sh "$script" a1b0ff
  check "the script did not run as root with its argument" \
    bash -c '[ "$(cat "$1/tmp/script-ran-as")" = 0 ] && [ "$(cat "$1/tmp/script-arg")" = a1b0ff ]' _ "$root"
  for bad in "$script a1b0ff extra" "$script A1B0FF" "$script 123456789" "$script" "-c id" "/tmp/other.sh a1"; do
    # shellcheck disable=SC2086
    check "sudo allowed 'sh $bad' for rfid" bash -c '! chroot "$1" runuser -u rfid -- sudo -n sh $2 >/dev/null 2>&1' _ \
      "$root" "$bad"
  done
  check "sudo allowed 'sudo -n id' for rfid" bash -c '! chroot "$1" runuser -u rfid -- sudo -n id >/dev/null 2>&1' _ \
    "$root"
  rm -f "$root/etc/sudoers.d/rfid_launcher" "$root$script"
fi

# Removal keeps the user and group; purge removes every file of the packages.
check "dpkg -r rc522-tools failed" in_root sh -c \
  'dpkg -r python3-rc522 rc522d rc522-sim rc522-sim-preload >/dev/null 2>&1; dpkg -r rc522-tools >/dev/null'
check "files left after removal" bash -c \
  '! test -e "$1/usr/bin/rfid_launcher" && ! test -e "$1/usr/lib/systemd/system/rfid_launcher.service"' _ "$root"
check "user rfid was removed with the package" in_root getent passwd rfid
# postrm masks the unit on removal (as debhelper does); a reinstall lifts the mask.
check "reinstalling after removal failed" in_root dpkg -i "/tmp/debs/$tools_deb"
check "rfid_launcher.service is still masked after remove and reinstall" \
  bash -c '[ "$(readlink "$1/etc/systemd/system/rfid_launcher.service" 2>/dev/null)" != /dev/null ]' _ "$root"
check "dpkg --purge rc522-tools failed" in_root dpkg --purge rc522-tools
check "reinstalling after purge failed" in_root dpkg -i "/tmp/debs/$tools_deb"
check "purge after reinstall failed" in_root dpkg --purge rc522-tools

echo "$checks checks passed, $failures failed"
[ "$failures" -eq 0 ]
