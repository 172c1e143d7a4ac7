#!/usr/bin/env bash
# The sudoers example lets the service user run exactly "sh <script> <hex>",
# the command the launcher runs, and nothing else: the script runs only with
# one separate argument of one to eight lower-case hexadecimal digits.  Run as root: a private
# mount namespace gets its own sudo.conf that points sudo at the example,
# and a tmpfs where the script's folders are made, so the machine's sudo
# configuration and files are not touched.
# Usage: sudoers_rule.sh SUDOERS_EXAMPLE USER
# Exit status 77 (skipped) when not root or without unshare/sudo.
set -euo pipefail
example=$1 user=$2
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v sudo >/dev/null; then
  echo "skip: needs root, unshare and sudo"; exit 77
fi
script=$(sed -n "s|^#   $user ALL=(root) NOPASSWD: /bin/sh \([^ ]*\) .*|\1|p" "$example")
[ -n "$script" ] || { echo "FAIL: no script path in $example"; exit 1; }
# The test runs the rule for a user that exists here.
runas=nobody
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s/^$user ALL=/$runas ALL=/" "$example" >"$work/sudoers"
printf 'root ALL=(ALL:ALL) ALL\n' >>"$work/sudoers"
chmod 0440 "$work/sudoers"
visudo -cqf "$work/sudoers" || { echo "FAIL: visudo rejects $example"; exit 1; }
printf 'Plugin sudoers_policy sudoers.so sudoers_file=%s sudoers_mode=0440 sudoers_uid=0 sudoers_gid=0\n' \
  "$work/sudoers" >"$work/sudo.conf"
top=/$(cut -d/ -f2 <<<"$script")

unshare --mount --propagation private bash -s "$work" "$script" "$runas" "$top" <<'INNER'
set -euo pipefail
work=$1 script=$2 runas=$3 top=$4
mount --bind "$work/sudo.conf" /etc/sudo.conf
mount -t tmpfs tmpfs "$top"
mkdir -p "$(dirname "$script")"
printf '#!/bin/sh\nid -u >%s/ran-as\nprintf "%%s\\n" "$@" >%s/args\n' "$work" "$work" >"$script"
chmod 0755 "$script"
failures=0
# Each case: what happens ("runs": the script runs as root; "nothing": sudo
# refuses, or nothing of the script runs), then the arguments after
# "sudo -n sh".  sudo joins the arguments with spaces before it matches them
# (also for a regular expression), so no rule tells sh "SCRIPT a1b0ff" (one
# argument) from sh SCRIPT a1b0ff: sudo lets it through, and sh then finds
# no file of that name, which only root could create in the script's
# root-only folder.
while IFS='|' read -r expected args; do
  rm -f "$work/ran-as" "$work/args"
  eval "set -- $args"
  if runuser -u "$runas" -- sudo -n sh "$@" >/dev/null 2>&1 && [ -f "$work/ran-as" ]; then
    got=runs
  else
    got=nothing
  fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL: sudo -n sh $args: $got, expected $expected"; failures=$((failures + 1))
  elif [ "$got" = runs ] && [ "$(cat "$work/ran-as")" != 0 ]; then
    echo "FAIL: sudo -n sh $args: the script did not run as root"; failures=$((failures + 1))
  else
    echo "ok: sudo -n sh $args: $got"
  fi
done <<CASES
runs|"$script" a1b0ff
runs|"$script" 0
nothing|"$script a1b0ff"
nothing|"$script" a1b0ff extra
nothing|"$script" "a1 b0"
nothing|"$script" A1B0FF
nothing|"$script" 123456789
nothing|"$script"
nothing|-c id
nothing|"$script.bak" a1
CASES
# The script ran with exactly one argument.
rm -f "$work/args"
runuser -u "$runas" -- sudo -n sh "$script" a1b0ff >/dev/null 2>&1 || true
if [ "$(cat "$work/args" 2>/dev/null)" != a1b0ff ]; then
  echo "FAIL: the script got '$(cat "$work/args" 2>/dev/null)' instead of the one argument a1b0ff"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
INNER
