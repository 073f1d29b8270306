#!/usr/bin/env bash
# Drives the real pelorin.exe under Wine in a real X server as a user
# would: copied into a folder, started there, its boxes answered with the
# keyboard and its button pressed with the mouse.
# Usage: window_e2e.sh PATH/TO/pelorin.exe PATH/TO/window_probe.exe
# Environment: PELORIN_WINE_PREFIX, the Wine prefix to run in (made when
# missing).
set -euo pipefail

program=$(readlink -f "$1")
probe=$(readlink -f "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/x_server.sh"
cleanup() {
  end_started
  wineserver --kill 2>/dev/null || true
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export WINEPREFIX=${PELORIN_WINE_PREFIX:?the Wine prefix}
export WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
# Qt's messages (a failed picture names itself there) to standard error.
export WINEQT_FORCE_STDERR_LOGGING=1
"$here/run.sh" --prefix-only

start_x_server
# Wine starts its own services with the first program: windows may take
# longer than on Linux.
wine_window() { wait_window "$1" 30; }

# Waits up to 10 s for the window titled $1 to go.
wait_gone() {
  for _ in $(seq 200); do
    [[ -z $(xdotool search --onlyvisible --name "$1" 2>/dev/null || true) ]] && return 0
    sleep 0.05
  done
  return 1
}

# Starts a copy of the program in folder $1; its standard error goes to
# $1.log beside the folder. Wine opens an address with the build machine's
# xdg-open, whose browser is a script that writes down the address.
start_in() {
  cp "$program" "$1/pelorin.exe"
  (cd "$1" && exec env -u XDG_CURRENT_DESKTOP BROWSER="$here/../e2e/record_browser.sh" \
      PELORIN_BROWSER_LOG="$work/browser.log" wine pelorin.exe 2>"$1.log") &
  pids+=($!)
}

# Presses and releases the shrink button of window $1.
press_shrink() {
  xdotool mousemove --window "$1" 100 416 click 1
}

# The program's window once it is up, after no warning.
window_of() {
  start_in "$1"
  main=$(wine_window '^Pelorin v1$') || fail "no window for $1"
}

# Ends the program of window $1 and waits for it.
close_program() {
  kill "${pids[-1]}" 2>/dev/null || true
  wineserver --wait 2>/dev/null || true
}

# md5 sums of the files of folder $1 but the program, by name.
contents() {
  (cd "$1" && find . -maxdepth 1 -type f ! -name pelorin.exe -printf '%f\n' | sort | xargs -r md5sum)
}

passed=0
echo "1. A folder without pictures: the warning comes first, alone; then the window of the layout's size, centred"
mkdir "$work/empty"
echo "not a picture" >"$work/empty/notes.txt"
start_in "$work/empty"
expect_warning_before_window '^找無檔案提示$' '^Pelorin v1$' 30
measure_window "$main"
[[ $width == 342 && $height == 452 ]] || fail "client area ${width}x${height}, not 342x452"
# Windows centres the whole window, title bar included, which Wine leaves
# to a window manager that Xvfb does not have: the client area lies half a
# title bar (at most 20 pixels) below the centre.
[[ $x == $(((1280 - 342) / 2)) && $y -ge $(((1024 - 452) / 2)) && $y -le $(((1024 - 452) / 2 + 20)) ]] ||
  fail "window at $x,$y, not centred"
close_program
passed=$((passed + 1))

echo "2. The sample folder: every picture becomes a 98 x 98 bitmap of its name"
mkdir "$work/pictures"
/usr/bin/python3 "$here/../../scripts/make_sample.py" "$work/pictures" >/dev/null
pictures=$(cd "$work/pictures" && ls | grep -E '(bmp|BMP|jpg|JPG|gif|GIF|wmf|WMF)$')
window_of "$work/pictures"
press_shrink "$main"
done_box=$(wine_window '^完成提示$') || fail "no completion box after the run: $(cat "$work/pictures.log")"
# Wine keeps a file's spelling when it is moved over another case of its
# name (sixteen.BMP stays so, as a bitmap), so names are matched as Windows
# matches them.
for name in $pictures; do
  out=${name%???}bmp
  found=$(find "$work/pictures" -maxdepth 1 -iname "$out" -print -quit)
  [[ -n $found ]] || fail "$name was not converted"
  [[ $(identify -format '%w %h' "BMP:$found") == "98 98" ]] || fail "$out is not 98 x 98"
  [[ ${name,,} == "${out,,}" || ! -e $work/pictures/$name ]] || fail "$name is still there"
done
[[ -f $work/pictures/readme.txt ]] || fail "an unrelated file went missing"
xdotool windowfocus --sync "$done_box" key Return
wait_gone '^完成提示$' || fail "the box did not close"
passed=$((passed + 1))

echo "3. The link opens the site in the browser"
xdotool mousemove --window "$main" 260 432 click 1
for _ in $(seq 200); do [[ -s $work/browser.log ]] && break; sleep 0.05; done
[[ -s $work/browser.log ]] || fail "no browser was started"
grep -qx 'https://[^ ]*' "$work/browser.log" || fail "the browser got: $(cat "$work/browser.log")"
close_program
passed=$((passed + 1))

# Runs the program in folder $1 (made by the caller), presses the button
# and expects the error box naming $2 with every file as it was; $3 says
# what case it is.
expect_refused() {
  local folder=$1 name=$2
  contents "$folder" >"$folder.before"
  window_of "$folder"
  press_shrink "$main"
  box=$(wine_window '^圖形錯誤提示$') || fail "$3: no error box"
  grep -qF "$name could not be converted" "$folder.log" || fail "$3: $name not named: $(cat "$folder.log")"
  contents "$folder" | diff "$folder.before" - || fail "$3: a file changed"
  xdotool windowfocus --sync "$box" key Return
  wait_gone '^圖形錯誤提示$' || fail "$3: the box did not close"
  close_program
  passed=$((passed + 1))
}

echo "4. A damaged picture: the error box names it, and it stays as it was"
mkdir "$work/damaged" "$work/samples"
/usr/bin/python3 "$here/../../scripts/make_sample.py" "$work/samples" >/dev/null
head -c 2000 "$work/samples/holiday.jpg" >"$work/damaged/cut.jpg"
echo "not a picture" >"$work/damaged/notes.txt"
expect_refused "$work/damaged" cut.jpg "damaged"

echo "5. A taken name, in another case: photo.JPG beside PHOTO.bmp is refused"
mkdir "$work/taken"
cp "$work/samples/holiday.jpg" "$work/taken/photo.JPG"
# Already 98 x 98, so the run skips it rather than converting it.
convert -size 98x98 xc:red "BMP3:$work/taken/PHOTO.bmp"
expect_refused "$work/taken" photo.JPG "taken name"

echo "6. A read-only picture is kept"
mkdir "$work/readonly"
cp "$work/samples/holiday.jpg" "$work/readonly/kept.jpg"
# Wine shows a file without write bits as FILE_ATTRIBUTE_READONLY.
chmod a-w "$work/readonly/kept.jpg"
expect_refused "$work/readonly" kept.jpg "read-only"

# Runs the probe with arguments $@; its report goes to standard output.
probe() {
  wine "$probe" "$@" | tr -d '\r'
}

# Waits up to $2 seconds for process $1 to end.
wait_ended() {
  for _ in $(seq $(($2 * 20))); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.05
  done
  return 1
}

# Fills folder $1 with $2 small JPEGs, p00001.jpg and on.
many_pictures() {
  mkdir -p "$1"
  convert -size 160x120 gradient:red-blue "JPG:$1/p00001.jpg"
  for i in $(seq 2 "$2"); do
    cp "$1/p00001.jpg" "$1/$(printf 'p%05d.jpg' "$i")"
  done
}

# Every picture of folder $1 either as it was (the bytes of $2) or
# converted (a 98 x 98 bitmap of its name, and the picture gone), or with
# $3 set, both (a run killed between the two, which the next one ends);
# sets `converted`, `untouched` and `both`.
each_as_it_was_or_converted() {
  converted=0 untouched=0 both=0
  local name
  for name in $(cd "$1" && ls | grep -E '^p[0-9]+\.(jpg|bmp)$' | sed 's/\....$//' | sort -u); do
    if [[ -f $1/$name.jpg ]]; then
      cmp -s "$1/$name.jpg" "$2" || fail "$name.jpg changed"
      if [[ -e $1/$name.bmp ]]; then
        [[ -n ${3:-} && $(identify -format '%w %h' "BMP:$1/$name.bmp") == "98 98" ]] ||
          fail "$name.jpg and $name.bmp are both there"
        both=$((both + 1))
      fi
      untouched=$((untouched + 1))
    else
      [[ $(identify -format '%w %h' "BMP:$1/$name.bmp") == "98 98" ]] || fail "$name.bmp is not 98 x 98"
      converted=$((converted + 1))
    fi
  done
}

# Makes folder $work/$1 of $2 pictures (and $work/$1.jpg, the bytes of
# each), starts the program there and presses the shrink button.
start_run_of_many() {
  many_pictures "$work/$1" "$2"
  cp "$work/$1/p00001.jpg" "$work/$1.jpg"
  window_of "$work/$1"
  press_shrink "$main"
}

# Waits up to 10 s for $2 bitmaps in folder $1.
wait_bitmaps() {
  for _ in $(seq 400); do
    [[ $(find "$1" -maxdepth 1 -name '*.bmp' | head -n "$2" | wc -l) -ge $2 ]] && return 0
    sleep 0.025
  done
}

# After $2 (what ended the program), the run of $work/$1 ended part-way:
# every picture as it was or converted, some of each.
expect_ended_part_way() {
  each_as_it_was_or_converted "$work/$1" "$work/$1.jpg"
  echo "   $converted converted, $untouched as they were"
  (( converted > 0 && untouched > 0 )) || fail "$2 did not end the run part-way"
}

echo "7. A box belongs to the window: over it wherever it was moved, above it, no taskbar button"
mkdir "$work/owned"
head -c 2000 "$work/samples/holiday.jpg" >"$work/owned/cut.jpg"
window_of "$work/owned"
xdotool windowmove --sync "$main" 700 400
press_shrink "$main"
box=$(wine_window '^圖形錯誤提示$') || fail "no error box"
report=$(probe owner) || fail "the box is not the window's: $report"
echo "   $report"
xdotool windowfocus --sync "$box" key Return
wait_gone '^圖形錯誤提示$' || fail "the box did not close"
close_program
passed=$((passed + 1))

echo "8. From a folder whose path is 300 characters long, the sample folder converts"
deep=$work
while (( ${#deep} < 300 - 60 )); do deep=$deep/$(printf 'a-folder-deep-inside-a-share-or-an-unpacked-archive-%04d' ${#deep}); done
deep=$deep/$(head -c $((300 - ${#deep} - 1)) < <(yes x | tr -d '\n'))
mkdir -p "$deep"
/usr/bin/python3 "$here/../../scripts/make_sample.py" "$deep" >/dev/null
# As Windows names it: Wine's drive Z: is /.
windows_path=Z:${deep//\//\\}\\pelorin.exe
echo "   the program: ${#windows_path} characters"
(( ${#windows_path} >= 300 )) || fail "the program's path is ${#windows_path} characters"
window_of "$deep"
press_shrink "$main"
done_box=$(wine_window '^完成提示$') || fail "no completion box: $(cat "$deep.log")"
[[ -f $deep/holiday.bmp && ! -e $deep/holiday.jpg ]] || fail "holiday.jpg was not converted"
xdotool windowfocus --sync "$done_box" key Return
wait_gone '^完成提示$' || fail "the box did not close"
close_program
passed=$((passed + 1))

echo "9. A long run: the window answers the system throughout; a close ends the run, then the program"
start_run_of_many long 4000
# Probed from the first bitmap on: before it the run clears a stopped
# run's leftovers from the 4,000 names and starts its helpers, which under
# Wine on two busy cores can hold the window one probe's second (well
# within the 5 s after which Windows calls a window not responding).
wait_bitmaps "$work/long" 1
report=$(probe alive 40) || fail "the window did not answer: $report"
echo "   $report"
[[ $report == "tried 40,"* ]] || fail "the run ended before the window was probed: $report"
probe close >/dev/null || fail "no window to close"
wait_ended "${pids[-1]}" 120 || fail "the program did not end after the close"
[[ -z $(xdotool search --onlyvisible --name '^完成提示$' 2>/dev/null || true) ]] || fail "a box showed"
expect_ended_part_way long "the close"
[[ -z $(cd "$work/long" && ls -A | grep -v -E '^(p[0-9]+\.(jpg|bmp)|pelorin\.exe)$' || true) ]] ||
  fail "left in the folder: $(cd "$work/long" && ls -A | grep -v -E '^(p[0-9]+\.(jpg|bmp)|pelorin\.exe)$' | head)"
wineserver --wait 2>/dev/null || true
passed=$((passed + 1))

echo "10. Alt+F4 during a run ends it after the picture in hand, then the program"
start_run_of_many altf4 3000
wait_bitmaps "$work/altf4" 1
xdotool windowfocus --sync "$main" key alt+F4
wait_ended "${pids[-1]}" 120 || fail "the program did not end after Alt+F4"
expect_ended_part_way altf4 Alt+F4
wineserver --wait 2>/dev/null || true
passed=$((passed + 1))

echo "11. A run killed part-way leaves nothing in sight: every leftover is hidden"
start_run_of_many killed 1500
# Killed as Task Manager ends a program, once the run is well under way.
wait_bitmaps "$work/killed" 20
kill -KILL "${pids[-1]}"
wineserver --kill 2>/dev/null || true
leftovers=0 visible=()
for file in "$work/killed"/.pelorin-*.tmp; do
  [[ -e $file ]] || continue
  leftovers=$((leftovers + 1))
  # Wine keeps a file's attributes in this extended attribute (and
  # reports any name with a leading dot as hidden, whatever it holds).
  attributes=$(/usr/bin/python3 -c 'import os, sys
print(int(os.getxattr(sys.argv[1], "user.DOSATTRIB").split(b"\0")[0], 0))' "$file" 2>/dev/null || echo 0)
  # Wine makes a file first and writes its attributes after (Windows does
  # both at once): one killed in between is empty, and not counted.
  if (( !(attributes & 2) )) && [[ -s $file ]]; then
    visible+=("$(basename "$file") ($(head -c 2 "$file" | od -An -tx1 | tr -d ' '), $(stat -c %s "$file") bytes)")
  fi
done
# At most one caught between taking its name and being hidden or shown.
(( ${#visible[@]} <= 1 )) || fail "${#visible[@]} of $leftovers leftovers are not hidden: ${visible[*]}"
each_as_it_was_or_converted "$work/killed" "$work/killed.jpg" killed
echo "   $converted converted, $untouched as they were ($both with their bitmap), $leftovers leftovers, ${#visible[@]} in sight: ${visible[*]}"
passed=$((passed + 1))

echo "window_e2e (Wine): $passed passed, 0 failed"
