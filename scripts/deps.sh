#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need.
# Usage: scripts/deps.sh [native|cross|all]   (default: native)
set -euo pipefail
what=${1:-native}
pkgs=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev)
case "$what" in
  native) ;;
  cross|all) pkgs+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user) ;;
  *) echo "scripts/deps.sh: unknown set '$what' (use native, cross or all)" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
