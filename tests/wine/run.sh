#!/usr/bin/env bash
# Runs a cross-built Windows test program under Wine, without a display:
# the emulator of the Windows build's tests (CROSSCOMPILING_EMULATOR).
#
# Usage: run.sh PROGRAM.exe [ARGS...]   run it; its exit status is ours
#        run.sh --prefix-only           make the Wine prefix and wait for it
# Environment: PELORIN_WINE_PREFIX, the prefix the tests share (made here
# when missing; it holds nothing but Wine's own files); PELORIN_WINE_EXCEPT,
# a Qt Test function of PROGRAM not to run (the others are run by name).
set -euo pipefail

export WINEPREFIX=${PELORIN_WINE_PREFIX:?the Wine prefix of the tests}
# No Mono or Gecko installers; no debug chatter.
export WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
# Wine hands a Windows program none of the QT_ variables; it turns WINEQT_
# ones into them. Qt's offscreen platform reads its fonts from a folder:
# the Ming font the window asks for, through Wine's drive Z: (which is /).
export WINEQT_QPA_PLATFORM=offscreen
export WINEQT_QPA_FONTDIR='Z:\usr\share\fonts\truetype\arphic'
# Qt writes its messages to the debugger unless it sees a console, which a
# program under Wine with its output in a pipe does not.
export WINEQT_FORCE_STDERR_LOGGING=1
unset DISPLAY WAYLAND_DISPLAY

if [[ ${1:-} == --prefix-only ]]; then
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    mkdir -p "$WINEPREFIX"
    wineboot --init
  fi
  wineserver --wait
  exit 0
fi
if [[ -n ${PELORIN_WINE_EXCEPT:-} ]]; then
  mapfile -t functions < <(wine "$1" -functions | tr -d '\r' | sed -n 's/()$//p' | grep -vxF "$PELORIN_WINE_EXCEPT")
  exec wine "$@" "${functions[@]}"
fi
exec wine "$@"
