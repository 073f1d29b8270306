# Shared by try.sh and test.sh: installs the Debian packages the build (and
# for test.sh the tests) need, then configures and builds into build/.

set -euo pipefail

PELORIN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PELORIN_BUILD=${PELORIN_BUILD:-$PELORIN_ROOT/build}
# Parallel build and test jobs (PELORIN_JOBS; default: the core count).

# The Debian packages, by purpose. try.sh installs the first three lists
# (the program, built without its tests, and its sample folder); test.sh
# installs all of them.
#   build:    compiler, CMake, Ninja, Qt 6 Widgets, and the decoders:
#             libjpeg-turbo, giflib, libwmf, libseccomp for the decoder
#             helpers' sandbox, xxhash for the stamp that ties a bitmap to
#             its source's bytes; libexpat1-dev, since libwmf's pkg-config
#             file links -lexpat and libwmf-dev does not bring it
PELORIN_BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libjpeg62-turbo-dev libgif-dev libwmf-dev libexpat1-dev libseccomp-dev libxxhash-dev
)
#   run:      Qt's X11 and offscreen platforms, the Ming font, xdg-open, and
#             the fonts libwmf loads for a metafile's text
PELORIN_RUN_PACKAGES=(
  qt6-qpa-plugins fonts-arphic-uming xdg-utils gsfonts
)
#   samples:  Pillow to make the sample pictures
PELORIN_SAMPLE_PACKAGES=(
  python3 python3-pil
)
#   tests:    GoogleTest, clang-format for the format check; Xvfb, xdotool, xwininfo and ImageMagick for the
#             end-to-end test, strace for killing the run at every step,
#             exFAT and FAT in user space with their mkfs tools (and
#             fusermount) for runs on the file systems of cards and sticks,
#             e2fsprogs for an ext4 image mounted again on another loop
#             device
#   bench:    vipsthumbnail and djpeg (and ImageMagick, above), which the
#             benchmark compares against
#   real encoders: pictures made by other programs for real_encoder_test:
#             GraphicsMagick, netpbm, giflib's tools, exiftool, Java's
#             ImageIO BMP writer, GIMP (RLE4 bitmaps), Inkscape (metafiles),
#             and the MATE wallpapers for photographs to start from
PELORIN_TEST_PACKAGES=(
  libgtest-dev clang-format
  xvfb xdotool x11-utils imagemagick strace
  exfat-fuse fusefat fuse exfatprogs dosfstools e2fsprogs
  libvips-tools libjpeg-turbo-progs
  graphicsmagick netpbm giflib-tools libimage-exiftool-perl openjdk-17-jdk-headless
  gimp inkscape mate-backgrounds
)
PELORIN_TRY_PACKAGES=("${PELORIN_BUILD_PACKAGES[@]}" "${PELORIN_RUN_PACKAGES[@]}" "${PELORIN_SAMPLE_PACKAGES[@]}")
PELORIN_PACKAGES=("${PELORIN_TRY_PACKAGES[@]}" "${PELORIN_TEST_PACKAGES[@]}")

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

# Configures build/ with the arguments given and builds everything.
pelorin_build() {
  cmake -S "$PELORIN_ROOT" -B "$PELORIN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$PELORIN_BUILD" --parallel "${PELORIN_JOBS:-$(nproc)}"
}

# Configures build/ without the tests and builds the program alone.
pelorin_build_program() {
  cmake -S "$PELORIN_ROOT" -B "$PELORIN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF "$@"
  cmake --build "$PELORIN_BUILD" --parallel "${PELORIN_JOBS:-$(nproc)}" --target pelorin
}
