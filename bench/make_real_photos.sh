#!/bin/bash
# Makes the benchmark's default folder from the real photographs and
# wallpapers that Debian's packages ship, as bench/real-photos.list names
# them (152 pictures, 400 to 5120 pixels on the longer side):
#   - JPEGs are copied byte for byte, so the folder holds what real encoders
#     made (their subsampling, progressive scans, restart markers, EXIF);
#   - PNG and WebP files are converted to baseline JPEG by ImageMagick's
#     convert: transparency flattened on white, 8-bit sRGB, metadata
#     stripped, 4:2:0 chroma, quality 90. Nothing is resized: the packages
#     have every size from 400 x 250 to 5120 x 2880.
# The same package versions and the same ImageMagick and libjpeg-turbo give
# the same files; the digest printed at the end tells two folders apart.
# FOLDER/MANIFEST lists every picture with its size, origin and SHA-256.
#
# Usage: make_real_photos.sh FOLDER   (installs the packages it needs)

set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: make_real_photos.sh FOLDER" >&2
  exit 2
fi
folder=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../scripts/common.sh"
pelorin_install_packages "${PELORIN_PHOTO_PACKAGES[@]}"

# Built beside the folder and renamed into place at the end, so that an
# interrupted run never leaves a folder that looks finished.
partial="$folder.partial"
rm -rf -- "$partial"
mkdir -p -- "$partial"

conversions=()
while read -r name package path; do
  [[ -z $name || $name == \#* ]] && continue
  if [[ ! -f $path ]]; then
    echo "make_real_photos: $package no longer ships $path" >&2
    exit 1
  fi
  case $path in
    *.jpg | *.jpeg) cp -- "$path" "$partial/$name" ;;
    *) conversions+=("$path" "$partial/$name") ;;
  esac
done <"$here/real-photos.list"

# Eight conversions at a time: the large PNGs take about a second each.
printf '%s\0' "${conversions[@]}" |
  xargs -0 -n 2 -P 8 sh -c 'convert "$1" -strip -background white -alpha remove -alpha off \
    -colorspace sRGB -depth 8 -sampling-factor 2x2 -interlace none -quality 90 "jpg:$2"' convert

manifest="$partial/MANIFEST"
{
  echo "# name  width x height  bytes  origin  package=version  source  sha256"
  while read -r name package path; do
    [[ -z $name || $name == \#* ]] && continue
    case $path in *.jpg | *.jpeg) origin=kept ;; *) origin=converted ;; esac
    version=$(dpkg-query -W -f='${Version}' "$package")
    # -quiet: three of the shipped JPEGs carry XMP that ImageMagick warns about.
    size=$(identify -quiet -ping -format '%wx%h' "$partial/$name")
    bytes=$(stat -c %s "$partial/$name")
    sum=$(sha256sum <"$partial/$name" | cut -d' ' -f1)
    echo "$name $size $bytes $origin $package=$version $path $sum"
  done <"$here/real-photos.list"
} >"$manifest"

rm -rf -- "$folder"
mv -- "$partial" "$folder"

awk -v folder="$folder" -v im="$(convert -version | head -1 | cut -d' ' -f3)" '
  /^#/ { next }
  {
    n++; bytes += $3; split($2, wh, "x"); long = wh[1] > wh[2] ? wh[1] : wh[2]
    if (min == "" || long < min) min = long
    if (long > max) max = long
    origin[$4]++
  }
  END {
    printf "%d pictures in %s, %.1f MB (%d JPEGs kept as shipped, %d converted with ImageMagick %s at quality 90)\n",
      n, folder, bytes / 1e6, origin["kept"], origin["converted"], im
    printf "longer side from %d to %d pixels\n", min, max
  }' "$folder/MANIFEST"
echo "from: $(grep -v '^#' "$folder/MANIFEST" | cut -d' ' -f5 | sort -u | tr '\n' ' ')"
echo "set digest: $(grep -v '^#' "$folder/MANIFEST" | awk '{print $1, $NF}' | sha256sum | cut -d' ' -f1)"
