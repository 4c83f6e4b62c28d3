#!/bin/sh
# Checks the korlink-serve unit as systemd would read it, with the korlink
# just built in place of the installed one, and that its exposure stays low.
#   check-service-unit.sh UNIT KORLINK WORK_DIR
# Exits 77, a skip, without systemd-analyze.
set -u
command -v systemd-analyze >/dev/null || { echo "skipped: no systemd-analyze"; exit 77; }
rm -rf "$3" && mkdir -p "$3"
# man: pages are checked with the packages; here the unit alone.
sed "s|/usr/bin/korlink|$2|; /^Documentation=/d" "$1" > "$3/korlink-serve.service"
systemd-analyze verify "$3/korlink-serve.service" || { echo "systemd-analyze verify finds fault with the unit"; exit 1; }
# systemd-analyze security scores 0 (safest) to 10; 3.0 and above is "MEDIUM".
systemd-analyze security --offline=true --threshold=30 "$3/korlink-serve.service" >"$3/security" 2>&1 ||
  { cat "$3/security"; echo "the unit's exposure is above 3.0"; exit 1; }
tail -n 1 "$3/security"
