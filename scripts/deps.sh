#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need.
# Usage: scripts/deps.sh [native|cross|boards|analysis|all|demo]   (default: native)
#   native    host compiler, CMake, GoogleTest, Google Benchmark, the libraries
#             of rc522-doctor, rc522-card and rc522d (CLI11, toml++, nlohmann-json,
#             libmosquitto, libsystemd, libgpiod, OpenSSL's libcrypto), a local mosquitto broker for
#             the MQTT tests, scdoc for the man pages, lintian, sudo, dpkg-dev
#             (dpkg-buildflags for RFID_HARDENING) and python3 (the test of the
#             documentation's command blocks), pkg-config (CMake finds libgpiod's version with it)
#   cross     + aarch64/armhf cross compilers, qemu-user, and GoogleTest for
#             arm64 and armhf from Debian multiarch (adds the two architectures),
#             debootstrap for the Debian 13 check (scripts/chroot-check.sh) and
#             ccache, which CI builds go through
#   boards    only what cross adds: the cross compilers, qemu-user and the
#             boards' libraries (scripts/chroot-check.sh installs these while
#             it prepares a root, before the README's commands run there)
#   analysis  + clang with libFuzzer, clang-tidy, cppcheck, clang-format 14
#             (scripts/format-check.sh)
#   all       everything above
#   demo      only what scripts/demo.sh builds rc522-sim and rfid_spi_poll with:
#             CMake, make, g++, CLI11 and nlohmann-json (no broker, no services)
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;; esac
what=${1:-native}
pkgs=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev
      nlohmann-json3-dev libcli11-dev libtomlplusplus-dev libmosquitto-dev libsystemd-dev
      libgpiod-dev libssl-dev mosquitto mosquitto-clients scdoc lintian man-db sudo systemd
      dpkg-dev python3 pkg-config)
foreign=()
cross_pkgs=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user debootstrap ccache
            libgtest-dev:arm64 libgmock-dev:arm64 libgtest-dev:armhf libgmock-dev:armhf
            libtomlplusplus-dev:arm64 libtomlplusplus-dev:armhf libmosquitto-dev:arm64
            libmosquitto-dev:armhf libsystemd-dev:arm64 libsystemd-dev:armhf
            libgpiod-dev:arm64 libgpiod-dev:armhf libssl-dev:arm64 libssl-dev:armhf)
analysis_pkgs=(clang libclang-rt-dev clang-tidy cppcheck clang-format-14 python3)
demo_pkgs=(cmake make g++ libcli11-dev nlohmann-json3-dev)
case "$what" in
  native) ;;
  cross) pkgs+=("${cross_pkgs[@]}"); foreign=(arm64 armhf) ;;
  boards) pkgs=("${cross_pkgs[@]}"); foreign=(arm64 armhf) ;;
  analysis) pkgs+=("${analysis_pkgs[@]}") ;;
  all) pkgs+=("${cross_pkgs[@]}" "${analysis_pkgs[@]}"); foreign=(arm64 armhf) ;;
  demo) pkgs=("${demo_pkgs[@]}") ;;
  *) echo "scripts/deps.sh: unknown set '$what' (use native, cross, boards, analysis, all or demo)" >&2; exit 2 ;;
esac
# A name without an architecture means this machine's own package (or an
# architecture-independent one): with arm64 or armhf added, dpkg-query also
# lists a foreign libssl-dev:arm64 under the bare name libssl-dev.
native_arch=$(dpkg --print-architecture)
installed() {  # installed NAME[:ARCH]
  case "$1" in
    *:*) dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q "^install ok installed$" ;;
    *) dpkg-query -W -f='${Status} ${Architecture}\n' "$1" 2>/dev/null |
         grep -qE "^install ok installed ($native_arch|all)$" ;;
  esac
}
missing=()
for p in "${pkgs[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
for a in "${foreign[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$a" || "${sudo_cmd[@]}" dpkg --add-architecture "$a"
done
echo "Installing: ${missing[*]}"
# sudo resets the environment, so the variable goes through env to apt-get itself
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
