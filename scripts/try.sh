#!/usr/bin/env bash
# Installs what the program and its sample folder need and is missing,
# builds the program (without its tests), makes a sample folder of pictures
# of every kind the program converts, copies the program into it and
# starts it.
# Usage: scripts/try.sh [FOLDER]   (default: build/sample)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

pelorin_install_packages "${PELORIN_TRY_PACKAGES[@]}"
pelorin_build_program

sample=${1:-$PELORIN_BUILD/sample}
mkdir -p "$sample"
/usr/bin/python3 "$PELORIN_ROOT/scripts/make_sample.py" "$sample"
cp "$PELORIN_BUILD/app/pelorin" "$sample/pelorin"
echo "Starting $sample/pelorin"
exec "$sample/pelorin"
