# Sourced by the console's X tests: a korvane-sim instrument on a pty, named
# in $home/korvane/korvane.prb. A console killed while it holds the port
# leaves the pty in exclusive mode (the simulator keeps its slave open), so
# each try of a test starts an instrument of its own.
# Needs: $sim (the simulator). Sets $home, a directory of the test's own
# (probe file, command history, serial locks), removed with the instrument
# when the test ends; sets $sim_pid.

sim_pid=""
home=$(mktemp -d)

# Stops the instrument that runs, if any.
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}

# Starts a new instrument with the simulator's options "$@" and writes the
# probe file that reaches it.
start_sim() {
  stop_sim
  # A lock file a killed console left belongs to the try before.
  rm -rf "$home/locks"
  mkdir -p "$home/korvane" "$home/locks"
  : >"$home/sim.out"
  "$sim" --pty "$@" >"$home/sim.out" &
  sim_pid=$!
  sim_tries=0
  until [ -s "$home/sim.out" ]; do
    sim_tries=$((sim_tries + 1))
    if [ "$sim_tries" -gt 100 ] || ! kill -0 "$sim_pid" 2>/dev/null; then
      echo "korvane-sim named no pty" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "TTY:$(head -n 1 "$home/sim.out")" >"$home/korvane/korvane.prb"
}

cleanup() {
  stop_sim
  rm -rf "$home"
}
trap cleanup EXIT
