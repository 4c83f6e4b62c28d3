#!/bin/sh
# Formats each manual page as man does, with every groff warning on; any
# warning fails the check.
#   check-man-pages.sh PAGE...
set -eu
status=0
for page in "$@"; do
  warnings=$( { groff -ww -man -z "$page" && LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >/dev/null; } 2>&1)
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings"
    status=1
  fi
done
exit $status
