#!/usr/bin/env bash
# Builds the fuzzers with clang and runs each for a while on seeds made on
# the spot. Crashes land in build-fuzz/crashes-FORMAT/.
# Usage: tests/fuzz/run.sh [SECONDS_PER_FORMAT [FORMAT...]]   (default 600, all)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-fuzz
seconds=${1:-600}

# What the normal build needs, and clang with its fuzzing runtime.
source "$root/scripts/common.sh"
PELORIN_PACKAGES+=(clang libclang-rt-14-dev)
pelorin_install_packages

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DPELORIN_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_bmp fuzz_jpeg fuzz_gif fuzz_wmf

# Which formats to fuzz (all four unless named after the seconds).
formats=${*:2}
formats=${formats:-bmp jpeg gif wmf}

# Seeds: the sample pictures, and a few small ones of other kinds.
seeds=$build/seeds
rm -rf "$seeds" && mkdir -p "$seeds/all"
/usr/bin/python3 "$root/scripts/make_sample.py" "$seeds/all" >/dev/null
/usr/bin/python3 - "$seeds/all" <<'PY'
import sys
from PIL import Image
folder = sys.argv[1]
small = Image.new("RGB", (7, 5), (200, 30, 40))
small.save(folder + "/small.jpg", quality=70)
small.save(folder + "/progressive.jpg", progressive=True)
small.convert("L").save(folder + "/grey.jpg")
small.convert("P").save(folder + "/small.gif")
small.convert("P").save(folder + "/small8.bmp")
small.convert("1").save(folder + "/small1.bmp")
small.save(folder + "/small24.bmp")
PY
for format in bmp jpeg gif wmf; do
  mkdir -p "$seeds/$format" "$build/crashes-$format" "$build/corpus-$format"
done
cp "$seeds"/all/*.bmp "$seeds"/all/*.BMP "$seeds/bmp/"
cp "$seeds"/all/*.jpg "$seeds"/all/*.JPG "$seeds/jpeg/"
cp "$seeds"/all/*.gif "$seeds"/all/*.GIF "$seeds/gif/"
cp "$seeds"/all/*.wmf "$seeds/wmf/"

# They run side by side, each on one core.
for format in $formats; do
  (cd "$build/crashes-$format" &&
    "$build/tests/fuzz/fuzz_$format" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 \
      -max_len=262144 "$build/corpus-$format" "$seeds/$format" >"$build/fuzz-$format.log" 2>&1) &
done
wait
for format in $formats; do
  echo "$format: $(grep -E '^#[0-9]+' "$build/fuzz-$format.log" | tail -n 1)"
  echo "  crashes: $(find "$build/crashes-$format" -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' | wc -l)"
done
