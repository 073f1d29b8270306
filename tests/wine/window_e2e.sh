#!/usr/bin/env bash
# Drives the real pelorin.exe under Wine in a real X server as a user
# would: copied into a folder, started there, its boxes answered with the
# keyboard and its button pressed with the mouse.
# Usage: window_e2e.sh PATH/TO/pelorin.exe
# Environment: PELORIN_WINE_PREFIX, the Wine prefix to run in (made when
# missing).
set -euo pipefail

program=$(readlink -f "$1")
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

echo "window_e2e (Wine): $passed passed, 0 failed"
