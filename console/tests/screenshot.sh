#!/bin/sh
# Starts the real console on a virtual X server, saves a picture of its window
# as <output dir>/korlink-console.png and checks that the window has its
# starting size and is not blank. Exits 77 (skipped) without the X tools.
#
# Usage: screenshot.sh <korlink-console> <output dir>
set -eu

program=$1
out_dir=$2

for tool in xvfb-run Xvfb xauth xdotool import identify; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done

shot="$out_dir/korlink-console.png"
rm -f "$shot"

# A configuration directory of our own: the picture never depends on a probe
# file of the machine, and nothing is probed anyway (the logo is not clicked).
config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT

# The part that runs inside the virtual X server.
inside='
  set -eu
  program=$1 shot=$2
  "$program" &
  pid=$!
  stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  trap stop EXIT
  window=""
  tries=0
  while [ -z "$window" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 150 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "the console window did not appear" >&2
      exit 1
    fi
    sleep 0.1
    window=$(xdotool search --onlyvisible --name "^KorLink Console\$" 2>/dev/null | head -n 1 || true)
  done
  # The picture is taken again until the window has painted (a blank
  # picture has a single colour).
  tries=0
  until import -window "$window" "$shot" && [ "$(identify -format "%k" "$shot")" -ge 16 ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 150 ]; then
      echo "the console window stayed blank" >&2
      exit 1
    fi
    sleep 0.1
  done
'

# A virtual X server now and then fails to take connections on a loaded
# machine ("could not connect to display"): a fresh server gets two more tries.
attempt=1
until HOME=$config XDG_CONFIG_HOME=$config QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1024x768x24" sh -c "$inside" inside "$program" "$shot"; do
  if [ "$attempt" -ge 3 ]; then
    echo "no window picture after $attempt tries" >&2
    exit 1
  fi
  attempt=$((attempt + 1))
  echo "trying again with a fresh X server (try $attempt)" >&2
done

size=$(identify -format "%wx%h" "$shot")
if [ "$size" != "676x463" ]; then
  echo "window picture is $size, expected 676x463: $shot" >&2
  exit 1
fi

# A blank picture has a single colour; the window shows text, logo and controls.
colours=$(identify -format "%k" "$shot")
if [ "$colours" -lt 16 ]; then
  echo "window picture looks blank ($colours colours): $shot" >&2
  exit 1
fi
echo "window picture: $shot ($size, $colours colours)"
