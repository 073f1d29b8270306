# Shared by the end-to-end tests (sourced): a scratch folder (`work`), the
# processes started (`pids`, which end_started() ends), failing, a private
# X server, and waiting for windows by title.

work=$(mktemp -d)
pids=()

end_started() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}

fail() { echo "FAIL: $*" >&2; exit 1; }

# Starts a 1280 x 1024 server of our own on a free display and points
# DISPLAY at it.
start_x_server() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
  [[ -s $work/display ]] || fail "Xvfb did not start"
  export DISPLAY=:$(cat "$work/display")
}

# The id of the visible window whose title matches $1, waiting up to $2
# seconds (default 10).
wait_window() {
  local id
  for _ in $(seq $((${2:-10} * 20))); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) || true
    [[ -n $id ]] && { echo "$id"; return 0; }
    sleep 0.05
  done
  return 1
}

# Expects the warning box titled $1 to show alone, before any window titled
# $2; answers it with Return and sets `main` to the window that follows,
# each awaited up to $3 seconds (default 10).
expect_warning_before_window() {
  local box
  box=$(wait_window "$1" "${3:-10}") || fail "no warning box"
  sleep 0.3
  [[ -z $(xdotool search --onlyvisible --name "$2" 2>/dev/null || true) ]] ||
    fail "the window showed while the warning was open"
  xdotool windowfocus --sync "$box" key Return
  main=$(wait_window "$2" "${3:-10}") || fail "no window after the warning"
}

# Sets width, height, x and y to the size and screen place of window $1's
# X window (the client area, without a frame).
measure_window() {
  local geometry
  geometry=$(xwininfo -id "$1")
  width=$(awk '/Width:/ {print $2}' <<<"$geometry")
  height=$(awk '/Height:/ {print $2}' <<<"$geometry")
  x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$geometry")
  y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$geometry")
}
