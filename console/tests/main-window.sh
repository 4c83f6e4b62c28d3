#!/bin/sh
# What a person sees of faults and of the end, on a virtual X server with a
# window manager: the console probes a korvane-sim instrument on a pty, the
# instrument hangs up, a command is sent, and the main window must show the
# fault as a line in the fault colour (picture kept as
# <output dir>/korlink-fault.png). With the Dialogue and Plot windows open,
# closing the main window must end the process and release the port's lock.
# Exits 77 (skipped) without the X tools.
#
# Usage: main-window.sh <korlink-console> <korvane-sim> <output dir>
set -eu

console=$1
sim=$2
out_dir=$3

for tool in xvfb-run Xvfb xauth xdotool xprop import convert openbox; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done

shot="$out_dir/korlink-fault.png"
rm -f "$shot"

. "$(dirname "$0")/pty-sim.sh"

# The part that runs inside the virtual X server.
inside='
  set -eu
  console=$1 shot=$2 sim_pid=$3 locks=$4 log=$5
  # Pixels of a picture in the fault line colour (dark red, B00020).
  fault_pixels() {
    convert "$1" -fuzz 12% -fill black +opaque "#B00020" -fill white -opaque "#B00020" \
      -colorspace Gray -format "%[fx:int(mean*w*h+0.5)]" info:
  }
  # Counts one more wait of a tenth of a second for $1, up to a bound.
  tries=0
  waiting() {
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ]; then
      echo "gave up waiting for $1" >&2
      exit 1
    fi
    sleep 0.1
  }
  pid=""
  openbox >/dev/null 2>&1 &
  wm=$!
  stop() {
    kill $pid "$wm" 2>/dev/null || true
    wait $pid "$wm" 2>/dev/null || true
  }
  trap stop EXIT
  # A window mapped before the window manager has taken the screen may stay
  # unmanaged and never be shown: the console starts once openbox is ready.
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    waiting "the window manager"
  done
  "$console" &
  pid=$!
  window_of() {
    tries=0
    found=""
    while [ -z "$found" ]; do
      waiting "window $1"
      found=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true)
    done
    echo "$found"
  }
  main=$(window_of "KorLink Console")
  xdotool windowactivate --sync "$main"
  # The logo: the probe opens the instrument, which the dialogue log tells.
  # A click the window was not ready for yet is made again.
  tries=0
  until grep -q "\"ev\":\"opened\"" "$log" 2>/dev/null; do
    [ $((tries % 30)) -eq 0 ] && xdotool mousemove --window "$main" 90 45 click 1
    waiting "the probe to open the instrument"
  done
  [ -n "$(ls "$locks")" ] || { echo "the open port has no lock file" >&2; exit 1; }
  # The instrument hangs up; then a command is sent.
  kill "$sim_pid"
  tries=0
  while [ -e "/proc/$sim_pid" ] && ! grep -q "^State:.*Z" "/proc/$sim_pid/status" 2>/dev/null; do
    waiting "the instrument to end"
  done
  xdotool mousemove --window "$main" 400 17 click 1
  xdotool key Return
  # The fault line shows in its colour: the picture is taken until it does.
  tries=0
  until import -window "$main" "$shot" && [ "$(fault_pixels "$shot")" -ge 50 ]; do
    waiting "the fault line"
  done

  xdotool key --clearmodifiers ctrl+shift+d
  window_of Dialogue >/dev/null
  xdotool windowactivate --sync "$main"
  xdotool key --clearmodifiers ctrl+shift+p
  window_of Plot >/dev/null
  # The window manager closes the main window as a person would.
  xdotool windowactivate --sync "$main"
  xdotool key --clearmodifiers alt+F4
  tries=0
  while kill -0 "$pid" 2>/dev/null; do waiting "the console to end with its main window"; done
  if [ -n "$(ls "$locks")" ]; then
    echo "the port lock is still there after the console ended: $(ls "$locks")" >&2
    exit 1
  fi
'

attempt=1
until start_sim && rm -f "$home/dialogue.log" && HOME=$home XDG_CONFIG_HOME=$home XDG_STATE_HOME=$home/state KORLINK_LOCK_DIR=$home/locks \
  KORLINK_LOG=$home/dialogue.log QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" \
  sh -c "$inside" inside "$console" "$shot" "$sim_pid" "$home/locks" "$home/dialogue.log"; do
  if [ "$attempt" -ge 3 ]; then
    echo "the main window test failed (try $attempt)" >&2
    exit 1
  fi
  attempt=$((attempt + 1))
  echo "trying again with a fresh X server (try $attempt)" >&2
done

# The fault line's colour (dark red, B00020) is on the picture: text in it.
red=$(convert "$shot" -fuzz 12% -fill black +opaque "#B00020" -fill white -opaque "#B00020" \
  -colorspace Gray -format "%[fx:int(mean*w*h+0.5)]" info:)
if [ "$red" -lt 50 ]; then
  echo "no fault line on the main window's picture ($red pixels in the fault colour): $shot" >&2
  exit 1
fi
echo "main window picture: $shot ($red pixels in the fault colour); the console ended with its main window"
