#!/usr/bin/env bash
# scripts/demo.sh as on a machine without its build tools: dpkg-query finds
# no package and apt-get is a stand-in that records what it is asked to
# install and prints as much as dpkg would.  The demo must ask for exactly
# its own set (no broker, no systemd, no lintian, no sudo: nothing that
# enables a service), keep apt's output out of its own (a line per step, the
# log named), and end with its result.  The build itself is real, in a copy
# of the source tree with the demo's own build folder in it, as a new user's
# would be (and as a build folder beside the sources, where ccache finds the
# objects of the build that runs this test).
# Usage: demo_footprint.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/stubs" "$scratch/src"
# the tree without build folders or git's store
tar -C "$source_dir" --anchored --exclude='./build*' --exclude=./.git --exclude=./ci-logs -cf - . |
  tar -C "$scratch/src" -xf -
cat > "$scratch/stubs/dpkg-query" <<'END'
#!/bin/sh
exit 1
END
cat > "$scratch/stubs/apt-get" <<END
#!/bin/sh
echo "\$*" >> "$scratch/apt-get.calls"
i=0
while [ \$i -lt 300 ]; do echo "Selecting previously unselected package stand-in-\$i."; i=\$((i + 1)); done
END
cat > "$scratch/stubs/sudo" <<'END'
#!/bin/sh
exec "$@"
END
chmod +x "$scratch/stubs/"*
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

status=0
(cd "$scratch/src" && PATH="$scratch/stubs:$PATH" bash scripts/demo.sh) > "$scratch/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "demo.sh ended with status $status"

install=$(grep -E '(^| )install ' "$scratch/apt-get.calls" || true)
asked=$(sed -E 's/.*--no-install-recommends //' <<<"$install" | tr ' ' '\n' | sort | tr '\n' ' ')
want=$(printf '%s\n' cmake make g++ libcli11-dev nlohmann-json3-dev | sort | tr '\n' ' ')
[ "$asked" = "$want" ] || fail "apt-get was asked for '$asked', expected '$want'"
for p in mosquitto systemd lintian sudo; do
  grep -qw -- "$p" <<<"$install" && fail "apt-get was asked for $p"
done

if grep -q 'stand-in-' "$scratch/out"; then fail "apt-get's output reached the demo's own"; fi
log=$(sed -n 's/^== the log of apt-get and the build: //p' "$scratch/out")
case "$log" in /*) ;; *) log="$scratch/src/$log" ;; esac
[ -n "$log" ] && grep -q 'stand-in-299' "$log" ||
  fail "the log named at the end ('$log') does not hold apt-get's output"
steps=$(grep -c '^== ' "$scratch/out")
[ "$steps" -le 7 ] || fail "$steps lines of '== ' (a line per step expected)"

last=$(grep -v '^[[:space:]]*$' "$scratch/out" | tail -n 4)
head -n 1 <<<"$last" | grep -q '^== the log of apt-get and the build: ' || fail "the log is not named before the result"
sed -n 2p <<<"$last" |
  grep -q '^== result: rfid_spi_poll read "Hello, RC522!" from the emulated card in cycles 1 and 3;' ||
  fail "the output does not end with the result"

if [ "$failures" -ne 0 ]; then
  echo "-- demo.sh's output:"
  cat "$scratch/out"
  exit 1
fi
echo "ok: demo.sh asked apt-get for $want, named its log and ended with its result"
rm -rf "$scratch"
