#!/usr/bin/env bash
# Drives the real program in a real X server as a user would: copied into
# a folder, started there, its boxes answered with the keyboard and its
# controls used with the mouse.
# Usage: window_e2e.sh PATH/TO/pelorin
set -euo pipefail

program=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/x_server.sh"
cleanup() {
  end_started
  rm -rf "$work"
}
trap cleanup EXIT

start_x_server
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"

# "R G B" of the pixel at $2,$3 of window $1.
pixel() {
  import -window "$1" "$work/shot.png"
  convert "$work/shot.png" -format '%[fx:round(255*p{'"$2"','"$3"'}.r)] %[fx:round(255*p{'"$2"','"$3"'}.g)] %[fx:round(255*p{'"$2"','"$3"'}.b)]\n' info:
}

# Waits up to 5 s for the pixel at $2,$3 of window $1 to pass the test $4
# (a [[ ]] expression over r, g and b), which a slow machine may take to
# paint; leaves r, g and b as last seen.
until_pixel() {
  for _ in $(seq 50); do
    read -r r g b < <(pixel "$1" "$2" "$3")
    eval "$4" && return 0
    sleep 0.1
  done
  return 1
}

# Starts a copy of the program in folder $1, with the command line that
# follows (which it must ignore); the launched browser is a script that
# writes down the address it was given.
start_in() {
  local folder=$1
  shift
  cp "$program" "$folder/pelorin"
  (cd "$folder" && exec env -u XDG_CURRENT_DESKTOP BROWSER="$here/record_browser.sh" \
      PELORIN_BROWSER_LOG="$work/browser.log" ./pelorin "$@") &
  pids+=($!)
}

echo "1. A folder without pictures: the warning comes first, alone; Qt's own switches change nothing"
mkdir "$work/empty"
echo "not a picture" >"$work/empty/notes.txt"
start_in "$work/empty" -qwindowgeometry 200x200+0+0 -reverse
expect_warning_before_window '^找無檔案提示$' '^Pelorin v1$'
measure_window "$main"
[[ $width == 342 && $height == 452 ]] || fail "inner area ${width}x${height}, not 342x452"
[[ $x == $(((1280 - 342) / 2)) && $y == $(((1024 - 452) / 2)) ]] || fail "window at $x,$y, not centred"
kill "${pids[-1]}"

echo "2. A folder of pictures: listed, no warning, the window as drawn"
mkdir "$work/pictures"
/usr/bin/python3 "$here/../../scripts/make_sample.py" "$work/pictures" >/dev/null
start_in "$work/pictures"
main=$(wait_window '^Pelorin v1$') || fail "no window"
[[ -z $(xdotool search --name '^找無檔案提示$' 2>/dev/null || true) ]] || fail "a warning with pictures present"
until_pixel "$main" 150 300 '[[ $r -ge 245 && $g -ge 188 && $g -le 208 && $b -ge 97 && $b -le 117 ]]' ||
  fail "list colour $r $g $b"
until_pixel "$main" 330 10 '[[ $r == 142 && $g == 171 && $b == 255 ]]' || fail "window colour $r $g $b"
read -r r0 g0 b0 < <(pixel "$main" 20 416)

echo "3. The shrink button: pressed while held, and released off the window it still runs"
pictures=$(cd "$work/pictures" && ls | grep -E '(bmp|BMP|jpg|JPG|gif|GIF|wmf|WMF)$')
xdotool mousemove --window "$main" 100 416 mousedown 1
until_pixel "$main" 20 416 '[[ $g -gt $g0 && $r -lt $r0 ]]' || fail "no pressed look: $r0 $g0 $b0 then $r $g $b"
xdotool mousemove 5 5 mouseup 1 # released outside the window
done_box=$(wait_window '^完成提示$') || fail "no completion box after the run"
until_pixel "$main" 20 416 '[[ "$r $g $b" == "$r0 $g0 $b0" ]]' || fail "the normal look did not return: $r $g $b"
for name in $pictures; do
  out=${name%???}bmp
  [[ -f $work/pictures/$out ]] || fail "$name was not converted"
  [[ $(identify -format '%w %h' "$work/pictures/$out") == "98 98" ]] || fail "$out is not 98 x 98"
  [[ $name == "$out" || ! -e $work/pictures/$name ]] || fail "$name is still there"
done
[[ -f $work/pictures/readme.txt ]] || fail "an unrelated file went missing"
xdotool windowfocus --sync "$done_box" key Return
for _ in $(seq 50); do
  [[ -z $(xdotool search --onlyvisible --name '^完成提示$' 2>/dev/null || true) ]] && break
  sleep 0.1
done
[[ -z $(xdotool search --onlyvisible --name '^完成提示$' 2>/dev/null || true) ]] || fail "the box did not close"

echo "4. The link opens the site in the browser"
xdotool mousemove --window "$main" 260 432 click 1
for _ in $(seq 100); do [[ -s $work/browser.log ]] && break; sleep 0.05; done
[[ -s $work/browser.log ]] || fail "no browser was started"
grep -qx 'https://[^ ]*' "$work/browser.log" || fail "the browser got: $(cat "$work/browser.log")"

echo "5. Closed during a long run: the run ends after the picture in hand, no box, then the program"
mkdir "$work/long"
convert -size 160x120 gradient:red-blue "JPG:$work/long/p00001.jpg"
for i in $(seq 2 3000); do cp "$work/long/p00001.jpg" "$work/long/$(printf 'p%05d.jpg' "$i")"; done
cp "$work/long/p00001.jpg" "$work/long.jpg"
# The programs of the steps before go first (the X server, started first,
# stays): this window must be the only one.
for pid in "${pids[@]:1}"; do kill "$pid" 2>/dev/null || true; done
pids=("${pids[0]}")
for _ in $(seq 200); do
  [[ -z $(xdotool search --onlyvisible --name '^Pelorin v1$' 2>/dev/null || true) ]] && break
  sleep 0.05
done
start_in "$work/long"
main=$(wait_window '^Pelorin v1$') || fail "no window"
xdotool mousemove --window "$main" 100 416 click 1
for _ in $(seq 400); do
  [[ -n $(find "$work/long" -maxdepth 1 -name '*.bmp' -print -quit) ]] && break
  sleep 0.025
done
/usr/bin/python3 "$here/close_window.py" "$main" || fail "the close could not be asked for"
for _ in $(seq 1200); do kill -0 "${pids[-1]}" 2>/dev/null || break; sleep 0.05; done
! kill -0 "${pids[-1]}" 2>/dev/null || fail "the program did not end: $(xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | tr '\n' ' ')"
converted=0 untouched=0
for jpg in "$work"/long/p*.jpg; do
  cmp -s "$jpg" "$work/long.jpg" || fail "$(basename "$jpg") changed"
  [[ ! -e ${jpg%jpg}bmp ]] || fail "$(basename "$jpg") and its bitmap are both there"
  untouched=$((untouched + 1))
done
for bmp in "$work"/long/p*.bmp; do
  [[ -e $bmp ]] || continue
  [[ $(identify -format '%w %h' "BMP:$bmp") == "98 98" ]] || fail "$(basename "$bmp") is not 98 x 98"
  converted=$((converted + 1))
done
[[ -z $(cd "$work/long" && ls -A | grep -v -E '^(p[0-9]+\.(jpg|bmp)|pelorin)$' || true) ]] || fail "leftovers in the folder"
echo "   $converted converted, $untouched as they were"
(( converted > 0 && untouched > 0 )) || fail "the close did not end the run part-way"

echo "window_e2e: 5 passed, 0 failed"
