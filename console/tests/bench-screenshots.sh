#!/bin/sh
# Starts the real console on a virtual X server with a korvane-sim instrument
# on a pty, opens the Dialogue and Plot windows through their shortcuts and
# keeps a picture of each as <output dir>/korlink-dialogue.png and
# <output dir>/korlink-plot.png, checking that neither is blank and that the
# plot shows its time axis (grid lines and labels). Exits 77 (skipped)
# without the X tools.
#
# Usage: bench-screenshots.sh <korlink-console> <korvane-sim> <output dir> [no-axis]
# With "no-axis" the plot is only checked not to be blank (see CMakeLists.txt).
set -eu

console=$1
sim=$2
out_dir=$3
axis_wanted=${4:-axis}

for tool in xvfb-run Xvfb xauth xdotool import identify convert; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done

dialogue_shot="$out_dir/korlink-dialogue.png"
plot_shot="$out_dir/korlink-plot.png"
rm -f "$dialogue_shot" "$plot_shot"

. "$(dirname "$0")/pty-sim.sh"

# The part that runs inside the virtual X server.
inside='
  set -eu
  console=$1 dialogue_shot=$2 plot_shot=$3 axis_check=$4 axis_wanted=$5 log=$6
  # Waits a bounded time for the dialogue log to hold at least $2 records
  # of kind $1.
  records() {
    tries=0
    while [ "$(grep -c "\"ev\":\"$1\"" "$log" 2>/dev/null || true)" -lt "$2" ]; do
      tries=$((tries + 1))
      if [ "$tries" -gt 300 ]; then
        echo "the dialogue log has fewer than $2 $1 records" >&2
        exit 1
      fi
      sleep 0.1
    done
  }
  "$console" &
  pid=$!
  stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  trap stop EXIT
  # The id of the visible window titled $1, waiting for it a bounded time.
  window_of() {
    found=""
    tries=0
    while [ -z "$found" ]; do
      tries=$((tries + 1))
      if [ "$tries" -gt 150 ] || ! kill -0 "$pid" 2>/dev/null; then
        echo "no window $1" >&2
        exit 1
      fi
      sleep 0.1
      found=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true)
    done
    echo "$found"
  }
  # Without a window manager windows open on top of each other: each is
  # moved where the others leave it whole.
  main=$(window_of "KorLink Console")
  xdotool windowmove --sync "$main" 0 0
  # The dialogue is opened first, so that it sees the scan.
  xdotool windowfocus --sync "$main" key --clearmodifiers ctrl+shift+d
  dialogue=$(window_of Dialogue)
  xdotool windowmove --sync "$dialogue" 0 560
  # The logo, then a command in the command box.
  # A click the window was not ready for yet is made again.
  tries=0
  until grep -q "\"ev\":\"opened\"" "$log" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ]; then
      echo "the probe opened no instrument" >&2
      exit 1
    fi
    [ $((tries % 30)) -eq 1 ] && xdotool mousemove --sync 90 45 click 1
    sleep 0.1
  done
  replies=$(grep -c "\"ev\":\"reply\"" "$log" || true)
  xdotool mousemove --sync 400 17 click --repeat 3 1
  xdotool type --delay 20 "?"
  xdotool key Return
  records reply $((replies + 1))
  xdotool windowfocus --sync "$main" key --clearmodifiers ctrl+shift+p
  plot=$(window_of Plot)
  xdotool windowmove --sync "$plot" 500 60
  xdotool windowfocus --sync "$plot"
  # Into the pattern box itself, so the keys go nowhere else.
  xdotool mousemove --window "$plot" --sync 60 21 click 1
  xdotool type --delay 20 "QM(\\d{3})(\\d{3})"
  # Past the base and the Plot button to the repeat, which sends the "?" again.
  xdotool key Return Tab Tab Tab space
  # The repeat sends ? every 100 ms: the plot has points once replies came.
  # Where only a picture is wanted (a sanitizer build, whose slow console
  # may take the keys before the plot window does) the command'"'"'s reply is
  # enough.
  [ "$axis_wanted" = no-axis ] || records reply $((replies + 20))
  import -window "$dialogue" "$dialogue_shot"
  import -window "$plot" "$plot_shot"
  # What a person looks for on the plot: the time axis, not only a picture;
  # the picture is taken again until the plot has drawn it.
  [ "$axis_wanted" = no-axis ] && exit 0
  tries=0
  until axis=$(convert "$plot_shot" -colorspace Gray -depth 8 -compress none pgm:- | awk -f "$axis_check"); do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
      echo "the plot shows no time axis: $axis ($plot_shot)" >&2
      exit 1
    fi
    sleep 0.1
    import -window "$plot" "$plot_shot"
  done
  echo "time axis: $axis"
'
axis_check="$(cd "$(dirname "$0")" && pwd)/time-axis-drawn.awk"

attempt=1
until start_sim --id QM042017 && rm -f "$home/dialogue.log" && HOME=$home XDG_CONFIG_HOME=$home XDG_STATE_HOME=$home/state \
  KORLINK_LOCK_DIR=$home/locks KORLINK_LOG=$home/dialogue.log QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x1024x24" \
  sh -c "$inside" inside "$console" "$dialogue_shot" "$plot_shot" "$axis_check" "$axis_wanted" "$home/dialogue.log"; do
  if [ "$attempt" -ge 3 ]; then
    echo "no window pictures with a time axis after $attempt tries" >&2
    exit 1
  fi
  attempt=$((attempt + 1))
  echo "trying again with a fresh X server (try $attempt)" >&2
done

for shot in "$dialogue_shot" "$plot_shot"; do
  colours=$(identify -format "%k" "$shot")
  if [ "$colours" -lt 16 ]; then
    echo "window picture looks blank ($colours colours): $shot" >&2
    exit 1
  fi
  echo "window picture: $shot ($(identify -format "%wx%h" "$shot"), $colours colours)"
done

