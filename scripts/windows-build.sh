#!/usr/bin/env bash
# Builds pelorin.exe for 64-bit Windows on this Debian machine: installs what
# is missing, builds the static Qt and libraries once (minutes; cached
# outside the clone), then the program and its Windows tests into
# build-win/. Prints where pelorin.exe is.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$PELORIN_ROOT/scripts/windows.sh"

pelorin_build_windows
echo "$PELORIN_WIN_BUILD/app/pelorin.exe"
