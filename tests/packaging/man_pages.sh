#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that every installed
# program has its man page (section 1, or 8 for a service) and that
# `man --warnings` renders each page without a warning, and that SEE ALSO
# does not name the page itself (the five programs' pages name rc522-doctor).
# Usage: man_pages.sh BUILD_DIR SCRATCH_DIR
set -euo pipefail
build=$1 scratch=$2
rm -rf "$scratch"
cmake --install "$build" --prefix "$scratch/usr" >/dev/null
failures=0
for prog in "$scratch"/usr/bin/* "$scratch"/usr/sbin/*; do
  [ -f "$prog" ] || continue
  name=$(basename "$prog")
  page=$(ls "$scratch/usr/share/man/man1/$name.1.gz" "$scratch/usr/share/man/man8/$name.8.gz" 2>/dev/null |
    head -n1 || true)
  if [ -z "$page" ]; then
    echo "FAIL: $name is installed without a man page"
    failures=$((failures + 1))
    continue
  fi
  # groff's warnings go to standard error; the rendered page must not be empty.
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$scratch/warnings")
  if [ -s "$scratch/warnings" ] || ! grep -q "^NAME" <<<"$text" || ! grep -q "EXIT STATUS" <<<"$text"; then
    echo "FAIL: $name: man --warnings -l $page:"; cat "$scratch/warnings"
    failures=$((failures + 1))
    continue
  fi
  # SEE ALSO points elsewhere: never to the page itself; the five programs'
  # pages point to rc522-doctor(1), which checks a reader on the board.
  # (up to the next heading or the page's footer, which carries its date)
  see_also=$(awk '/^SEE ALSO/ {on=1; next} /^[A-Z]/ || /[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]/ {on=0} on' \
    <<<"$text" |
             tr -s ' \n' ' ')
  case "$name" in rfid_*) needs_doctor=1 ;; *) needs_doctor=0 ;; esac
  if grep -q "\b$name(" <<<"$see_also"; then
    echo "FAIL: $name: SEE ALSO names the page itself:$see_also"
    failures=$((failures + 1))
  elif [ "$needs_doctor" -eq 1 ] && ! grep -q "rc522-doctor(1)" <<<"$see_also"; then
    echo "FAIL: $name: SEE ALSO does not point to rc522-doctor(1):$see_also"
    failures=$((failures + 1))
  else
    echo "ok: $name($(basename "$(dirname "$page")" | tr -dc 0-9))"
  fi
done
rm -rf "$scratch"
[ "$failures" -eq 0 ]
