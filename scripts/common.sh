# Shared by try.sh and test.sh: installs the Debian packages the build and
# the tests need, then configures and builds into build/.

set -euo pipefail

PELORIN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PELORIN_BUILD=${PELORIN_BUILD:-$PELORIN_ROOT/build}
# Parallel build and test jobs (PELORIN_JOBS; default: the core count).

# Everything the program, its tests and its sample folder use, by purpose:
#   build:    compiler, CMake, Ninja, Qt 6 Widgets, GoogleTest, and the
#             decoders: libjpeg-turbo, giflib, libwmf (with the fonts it loads),
#             libseccomp for the decoder helpers' sandbox, xxhash for the
#             stamp that ties a bitmap to its source's bytes
#   run:      Qt's X11 and offscreen platforms, the Ming font, xdg-open
#   tests:    Xvfb, xdotool, xwininfo and ImageMagick for the end-to-end test,
#             strace for killing the run at every step, exFAT and FAT in
#             user space with their mkfs tools (and fusermount) for runs on
#             the file systems of cards and sticks, e2fsprogs for an ext4
#             image mounted again on another loop device
#   samples:  Pillow to make the sample pictures
#   bench:    vipsthumbnail and djpeg (and ImageMagick, above), which the
#             benchmark compares against
#   real encoders: pictures made by other programs for real_encoder_test:
#             GraphicsMagick, netpbm, giflib's tools, exiftool, Java's
#             ImageIO BMP writer, GIMP (RLE4 bitmaps), Inkscape (metafiles),
#             and the MATE wallpapers for photographs to start from
PELORIN_PACKAGES=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev libgtest-dev
  libjpeg62-turbo-dev libgif-dev libwmf-dev gsfonts libseccomp-dev libxxhash-dev
  qt6-qpa-plugins fonts-arphic-uming xdg-utils
  xvfb xdotool x11-utils imagemagick strace
  exfat-fuse fusefat fuse exfatprogs dosfstools e2fsprogs
  python3 python3-pil
  libvips-tools libjpeg-turbo-progs
  graphicsmagick netpbm giflib-tools libimage-exiftool-perl openjdk-17-jdk-headless
  gimp inkscape mate-backgrounds
)

# Only for the benchmark's folder of real photographs (bench/make_real_photos.sh
# installs them; the build and the tests do not need them, so CI is spared the
# 230 MB): wallpapers that Debian ships as JPEG, PNG and WebP, and ImageMagick,
# which converts the ones that are not JPEG.
PELORIN_PHOTO_PACKAGES=(
  lomiri-wallpapers lomiri-wallpapers-16.04 lomiri-wallpapers-20.04
  plasma-workspace-wallpapers mate-backgrounds ukui-wallpapers
  gnome-backgrounds sway-backgrounds
  imagemagick
)

# Installs the packages named, or PELORIN_PACKAGES when none are, that are not
# installed yet.
pelorin_install_packages() {
  local wanted=("$@")
  [[ ${#wanted[@]} -eq 0 ]] && wanted=("${PELORIN_PACKAGES[@]}")
  local missing=()
  local pkg
  for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null | grep -qx installed; then
      missing+=("$pkg")
    fi
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

pelorin_build() {
  cmake -S "$PELORIN_ROOT" -B "$PELORIN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$PELORIN_BUILD" --parallel "${PELORIN_JOBS:-$(nproc)}"
}
