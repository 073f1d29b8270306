#!/usr/bin/env bash
# Installs what is missing, builds, makes a sample folder of pictures of
# every kind the program converts, copies the program into it and starts it.
# Usage: scripts/try.sh [FOLDER]   (default: build/sample)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

pelorin_install_packages
pelorin_build

sample=${1:-$PELORIN_BUILD/sample}
mkdir -p "$sample"
/usr/bin/python3 "$PELORIN_ROOT/scripts/make_sample.py" "$sample"
cp "$PELORIN_BUILD/app/pelorin" "$sample/pelorin"
echo "Starting $sample/pelorin"
exec "$sample/pelorin"
