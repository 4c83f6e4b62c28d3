#!/bin/sh
# korlink serve announces itself with DNS-SD and korlink discover finds it,
# through an Avahi daemon and a D-Bus bus of the test's own, in a network
# namespace the test makes: its multicast goes over a veth pair inside that
# namespace and nowhere else. Without a daemon, both say so and go on.
#   check-discovery.sh KORLINK WORK_DIR [inside]
# Exits 77, a skip, when not root or without avahi-daemon or dbus-daemon.
set -u
korlink=$1
work=$2

fail() {
  echo "FAIL: $*"
  exit 1
}

# The part that runs inside the namespaces.
if [ "${3:-}" = inside ]; then
  set -e
  # /run of its own: the daemon's pid file and socket stay in here.
  mount -t tmpfs tmpfs /run
  mkdir -p /run/avahi-daemon
  ip link set lo up
  ip link add kso-lab0 type veth peer name kso-lab1
  ip link set kso-lab0 multicast on up
  ip link set kso-lab1 multicast on up
  ip addr add 10.77.0.1/24 dev kso-lab0
  set +e
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus.sock"
  server='' daemon='' bus='' quiet=''
  # Whatever this part started ends with it, so the namespace goes too.
  trap 'kill $server $daemon $bus $quiet 2>/dev/null' EXIT
  # Starts korlink serve as the configuration says, its output in NAME.out
  # and NAME.err, and waits until it serves.
  start_server() {
    "$korlink" serve --config "$work/serve.conf" >"$work/$1.out" 2>"$work/$1.err" &
    server=$!
    i=0
    until grep -q '^serving ' "$work/$1.out" || [ $i -ge 300 ] || ! kill -0 $server 2>/dev/null; do
      sleep 0.1; i=$((i + 1))
    done
    grep -q '^serving 1 link on 10.77.0.1:' "$work/$1.out" || { cat "$work/$1.err"; fail "the server did not start"; }
  }

  # Without a bus, and so without a daemon: the server says so once and
  # serves; discover says why it finds nothing.
  start_server alone
  "$korlink" discover --wait 500 >"$work/none.out" 2>"$work/none.err"
  status=$?
  [ $status -eq 1 ] && grep -q "no Avahi daemon is running" "$work/none.err" ||
    { cat "$work/none.err"; fail "discover without a daemon: exit $status"; }
  kill -TERM $server; wait $server || fail "the server without a daemon did not stop cleanly"
  [ "$(grep -c 'no Avahi daemon' "$work/alone.err")" -eq 1 ] || { cat "$work/alone.err"; fail "not said once"; }

  # With a bus, before the daemon starts: said once, announced once it runs.
  dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile 2>"$work/dbus.err" &
  bus=$!
  i=0
  until [ -S "$work/bus.sock" ] || [ $i -ge 300 ]; do sleep 0.1; i=$((i + 1)); done
  start_server serve
  i=0
  until grep -q 'no Avahi daemon' "$work/serve.err" || [ $i -ge 300 ]; do sleep 0.1; i=$((i + 1)); done
  grep -q 'no Avahi daemon: the server is not announced with DNS-SD until one starts' "$work/serve.err" ||
    { cat "$work/serve.err"; fail "the server does not say it waits for a daemon"; }
  avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title --debug \
    >"$work/avahi.log" 2>&1 &
  daemon=$!
  i=0
  until grep -q 'Server startup complete' "$work/avahi.log" || [ $i -ge 300 ]; do sleep 0.1; i=$((i + 1)); done
  grep -q 'Server startup complete' "$work/avahi.log" || { cat "$work/avahi.log"; fail "avahi-daemon did not start"; }
  port=$(sed -n 's/^serving 1 link on 10\.77\.0\.1:\([0-9]*\)$/\1/p' "$work/serve.out")
  # Servers that must stay quiet: on a Unix socket, on loopback, or told to.
  quiet=''
  conf=$work/serve.conf
  for args in "$conf --listen $work/other.sock" "$conf --listen 127.0.0.1:0" "$conf --no-announce" "$work/quiet.conf"; do
    # shellcheck disable=SC2086
    "$korlink" serve --config $args >>"$work/quiet.out" 2>&1 &
    quiet="$quiet $!"
  done
  i=0
  until [ "$(grep -c '^serving ' "$work/quiet.out")" -eq 4 ] || [ $i -ge 300 ]; do sleep 0.1; i=$((i + 1)); done
  [ "$(grep -c '^serving ' "$work/quiet.out")" -eq 4 ] || { cat "$work/quiet.out"; fail "the quiet servers did not start"; }
  # Announcements take a moment to spread: ask until this one is there.
  i=0
  while :; do
    "$korlink" discover --wait 2000 >"$work/found.out" 2>"$work/found.err"
    grep -q "^  REMOTE:10.77.0.1:$port\$" "$work/found.out" && break
    i=$((i + 1))
    [ $i -lt 15 ] || { cat "$work/found.out" "$work/found.err" "$work/serve.err"; fail "not discovered"; }
  done
  fingerprint=$(openssl x509 -noout -fingerprint -sha256 -in "$work/lab.pem" | sed 's/^.*=//')
  version=$("$korlink" --version)
  cat >"$work/expected" <<TEXT
KorLink on kso-lab (kso-lab.local): 1 link, version $version, TLS yes, tokens yes, client certificates no
  sha256 $fingerprint
  REMOTE:10.77.0.1:$port
TEXT
  diff -u "$work/expected" "$work/found.out" || fail "discover shows the server otherwise"
  # shellcheck disable=SC2086
  kill -TERM $quiet; wait $quiet
  # Once the server stops, its announcement goes.
  kill -TERM $server; wait $server || fail "the announced server did not stop cleanly"
  i=0
  while "$korlink" discover --wait 1000 >"$work/gone.out" 2>&1; do
    i=$((i + 1))
    [ $i -lt 15 ] || { cat "$work/gone.out"; fail "the announcement outlived the server"; }
  done
  grep -q "no korlink server announced itself" "$work/gone.out" || { cat "$work/gone.out"; fail "gone: no reason"; }
  echo "announced, discovered and withdrawn"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || { echo "skipped: network namespaces need root"; exit 77; }
for tool in avahi-daemon dbus-daemon unshare ip openssl; do
  command -v $tool >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
rm -rf "$work" && mkdir -p "$work/probe/korvane" && chmod 0700 "$work"
echo 'NIL:' >"$work/probe/korvane/lab.prb"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=kso-lab \
  -addext subjectAltName=IP:10.77.0.1 -keyout "$work/lab.key" -out "$work/lab.pem" 2>/dev/null ||
  fail "openssl"
"$korlink" token alice | sed -n 2p >"$work/tokens"
cat >"$work/serve.conf" <<TEXT
probe = lab.prb
listen = 10.77.0.1:0
tls-cert = $work/lab.pem
tls-key = $work/lab.key
tokens = $work/tokens
TEXT
{ cat "$work/serve.conf"; echo 'announce = no'; } >"$work/quiet.conf"
# A bus for this test alone, open to its own daemon and clients.
cat >"$work/bus.conf" <<TEXT
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
TEXT
cat >"$work/avahi.conf" <<TEXT
[server]
host-name=kso-lab
use-ipv4=yes
use-ipv6=no
allow-interfaces=kso-lab0
enable-dbus=yes
[publish]
publish-hinfo=no
publish-workstation=no
TEXT
# XDG_CONFIG_HOME finds the probe file; the rest of the environment stays
# out, so the caller's own bus or runtime directory are never used, but for
# a sanitizer's options.
exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work" XDG_CONFIG_HOME="$work/probe" \
  XDG_RUNTIME_DIR="$work" ${TSAN_OPTIONS:+TSAN_OPTIONS="$TSAN_OPTIONS"} ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
  ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} unshare --net --mount --propagation private sh "$0" "$korlink" "$work" inside
